/*
 * Turns one PanelState into the PanelPresentation the panel draws, looking every text up through
 * the given Localizer. present() fills the title, status subtitle and pill, banners, device rows
 * or empty state, mode tiles, pen control, start/stop button and footer. The smaller helpers it
 * calls are public too. prettyMode() parses a mode label with piecesOf() and decimal().
 * statusForm() and statusText() choose between the one-line subtitle and the two-line serving form
 * at layout time.
 */
#include "app/panel/PanelPresenter.hpp"

#include <charconv>
#include <utility>

#include "app/locale/LocaleFormat.hpp"
#include "text/L10n.hpp"

namespace lumenrail::PanelPresenter {

namespace {

using Phase = PanelState::Phase;
constexpr const char* kProduct = L10n::kProductName;
constexpr int kHighPenRateHz = 240;

// Splits on `separator` and drops empty pieces. "1920x1080@60" split on '@' gives "1920x1080" and
// "60", "a@@b" gives "a" and "b", and an empty text gives none.
std::vector<std::string> piecesOf(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    // find returns npos when no separator is left; min clamps that to the size, so the last piece
    // is taken and start then passes the end.
    const size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// An optional sign, then digits only.
std::optional<int64_t> decimal(const std::string& text) {
  size_t at = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) at = 1;
  // Empty text or a lone sign is rejected here, which also keeps text[0] below in range.
  if (at == text.size()) return std::nullopt;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int64_t value = 0;
  // from_chars accepts a leading '-' but not '+', so a plus is stepped over: "+7" gives 7 and
  // "-12" gives -12.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  // Digits that overflow int64_t fail here and give nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The table's text of `key` with its arguments.
struct Texts {
  const Localizer& l;
  template <typename... Args>
  std::string operator()(std::string_view key, const Args&... args) const {
    return l.text(key, {FormatArg(args)...});
  }
};

std::string modeWord(const PanelState& s, const Texts& t) {
  // Said where the mode is, so mirroring in place of extend is never silent.
  if (s.extendRefused) return t("panel.subtitle.extendRefused");
  return t(s.extend ? "panel.subtitle.extended" : "panel.subtitle.mirroring");
}

}  // namespace

std::string prettyMode(const std::string& label, const Localizer& l) {
  const Texts t{l};
  const auto halves = piecesOf(label, '@');
  // Two non-empty pieces around '@' are needed; "1920x1080" or "a@b@c" come back unchanged.
  if (halves.size() != 2) return label;
  const auto rate = decimal(halves[1]);
  if (!rate) return label;
  std::vector<int64_t> sides;
  for (const auto& piece : piecesOf(halves[0], 'x')) {
    // Pieces that are not decimal are skipped, and only two numeric sides pass. "1920x1080" gives
    // 1920 and 1080, each formatted as pixels with the rate after them.
    if (const auto n = decimal(piece)) sides.push_back(*n);
  }
  if (sides.size() != 2) return label;
  return t("panel.modeLabel", LocaleFormat::pixels(sides[0]), LocaleFormat::pixels(sides[1]), *rate);
}

std::string subtitle(const PanelState& s, const Localizer& l) {
  const Texts t{l};
  switch (s.phase) {
    case Phase::stopped:
      return t(s.usbEnabled ? "panel.subtitle.stoppedUsb" : "panel.subtitle.stopped", std::to_string(s.port));
    case Phase::starting: return t("panel.subtitle.starting");
    case Phase::serving: return t("panel.subtitle.serving", prettyMode(s.modeLabel, l), modeWord(s, t));
    case Phase::stopping: return t("status.stoppingEllipsis");
  }
  // Reached only for a phase value outside the four cases.
  return {};
}

std::optional<std::string> servingTwoLines(const PanelState& s, const Localizer& l) {
  const Texts t{l};
  if (s.phase != Phase::serving) return std::nullopt;
  // Only the serving phase has a two-line form: the readable mode, a line break, then the mode
  // word.
  return prettyMode(s.modeLabel, l) + "\n" + modeWord(s, t);
}

std::string penDetail(const PanelState& s, const Localizer& l) {
  const Texts t{l};
  // First match wins: mirroring, then the rate in effect, then whether high rate is merely
  // switched on.
  if (!s.extend) return t("panel.pen.extendOnly");
  if (s.penHighRateActive) return t("panel.pen.active", kHighPenRateHz);
  return t(s.penHighRate ? "panel.pen.armed" : "panel.pen.off");
}

std::string deviceDetail(const PanelDevice& d, bool multiple, const Localizer& l) {
  const Texts t{l};
  std::string line = t(d.overNetwork ? "transport.wifi" : "transport.cable");
  if (d.fingerprint) line += " · " + t("device.paired");
  // The main display is named only when several devices are connected. A paired network device
  // that is main among two reads transport, paired and main display, joined by " · ".
  if (multiple && d.isMain) line += " · " + t("device.mainDisplay");
  return line;
}

StatusForm statusForm(double oneLineWidth, double availableWidth) {
  // A width equal to the space on offer still counts as fitting.
  return oneLineWidth <= availableWidth ? StatusForm::oneLine : StatusForm::twoLines;
}

std::string statusText(const PanelPresentation& p, StatusForm form) {
  if (form == StatusForm::oneLine) return p.subtitle;
  // Outside serving there is no two-line form, so the subtitle is used and wraps.
  return p.servingTwoLines.value_or(p.subtitle);
}

namespace {

// The panel's banners, most urgent first.
void addBanners(PanelPresentation& p, const PanelState& s, const Texts& t) {
  if (s.servingOpen) {
    p.banners.push_back({"exclamationmark.triangle.fill", t("panel.open.title"), t("panel.open.detail"),
                         t("menu.settings"), PanelCommand::showSettings, PanelTone::warn});
  }
  if (s.startFailure) {
    // The failure text is shown as given, not looked up.
    p.banners.push_back({"exclamationmark.triangle.fill", t("panel.startFailed.title"), *s.startFailure,
                         t("action.tryAgain"), PanelCommand::toggleServing, PanelTone::warn});
  }
  if (s.inputBlocked) {
    p.banners.push_back({"hand.raised.slash.fill", t("inputBlocked.title"), t("inputBlocked.detail"),
                         t("action.openAccessibility"), PanelCommand::openAccessibilitySettings,
                         PanelTone::warn});
  }
  if (s.clientAppUpdate) {
    const std::string detail = s.clientAppUpdate->empty()
                                   ? t("clientUpdate.detail.unnamed")
                                   : t("clientUpdate.detail.named", *s.clientAppUpdate);
    p.banners.push_back({"exclamationmark.triangle.fill", t("clientUpdate.title", kProduct), detail,
                         t("action.ok"), PanelCommand::dismissClientAppUpdate, PanelTone::warn});
  }
  if (s.update) {
    p.banners.push_back({"arrow.down.circle.fill", t("panel.update.title", s.update->version),
                         t("panel.update.detail", kProduct), t("action.downloadEllipsis"),
                         PanelCommand::openUpdate, PanelTone::accent});
  }
  if (s.awdlWarning) {
    p.banners.push_back({"exclamationmark.triangle.fill", t("panel.awdl.title"),
                         t("panel.awdl.detail"), t("action.openEllipsis"),
                         PanelCommand::openAirDropSettings, PanelTone::warn});
  }
}

void addDevices(PanelPresentation& p, const PanelState& s, const Localizer& l) {
  const Texts t{l};
  const bool serving = s.phase == Phase::serving;
  // The count heading, Set main and the main-display detail all need two or more connected
  // devices.
  const bool multiple = s.devices.size() >= 2;
  // With none connected the heading counts what is paired, so two paired
  // devices are never "Device".
  p.devicesLabel = multiple ? t("panel.devicesCount", static_cast<int64_t>(s.devices.size()))
                   : s.devices.empty() && s.pairedCount >= 2 ? t("panel.devices.plural")
                                                             : t("panel.devices");
  for (size_t i = 0; i < s.devices.size(); ++i) {
    const PanelDevice& d = s.devices[i];
    PanelDeviceRow row;
    row.id = d.id;
    row.joined = d.joined;
    row.name = d.name.empty() ? t("device.unnamed") : d.name;
    row.symbol = d.overNetwork ? "wifi" : "cable.connector";
    row.detail = deviceDetail(d, multiple, l);
    // Every row but the first has a divider above it.
    row.dividerAbove = i > 0;
    row.fingerprint = d.fingerprint;
    row.showSetMain = multiple;
    // Set main shows on every row when several devices are connected, but is disabled on the one
    // already main.
    row.setMainEnabled = multiple && !d.isMain;
    p.devices.push_back(std::move(row));
  }
  // The empty texts are filled even when rows exist. While serving the panel waits; otherwise the
  // text depends on whether anything is paired, and the QR button works only while serving.
  p.emptyTitle = t(serving ? "panel.waiting" : s.pairedCount > 0 ? "panel.noDevice.paired" : "panel.noDevice");
  p.emptyDetail = t(serving ? "panel.waiting.detail" : "panel.noDevice.detail", kProduct);
  p.emptyQrTitle = t("panel.qrCode");
  p.emptyQrEnabled = serving;
}

}  // namespace

PanelPresentation present(const PanelState& s, const Localizer& l) {
  const Texts t{l};
  PanelPresentation p;
  const bool serving = s.phase == Phase::serving;
  p.title = kProduct;
  p.busy = s.busy();
  p.subtitle = subtitle(s, l);
  p.servingTwoLines = servingTwoLines(s, l);
  // The tooltip exists only while serving with extend refused.
  if (serving && s.extendRefused) p.subtitleHelp = t("panel.subtitle.extendRefused.help");

  static constexpr std::pair<const char*, PanelTone> kPill[] = {{"status.stopped", PanelTone::dim},
                                                                  {"status.starting", PanelTone::warn},
                                                                  {"status.serving", PanelTone::ok},
                                                                  {"status.stopping", PanelTone::warn}};
  // Indexed by the phase's underlying value, so the table's rows must follow Phase's values in
  // order: stopped, starting, serving, stopping.
  const auto& [pillKey, pillTone] = kPill[static_cast<size_t>(s.phase)];
  p.pillText = t(pillKey);
  p.pillTone = pillTone;

  addBanners(p, s, t);
  addDevices(p, s, l);

  p.displayLabel = t("panel.display");
  p.extend = s.extend;
  p.tilesEnabled = !p.busy;
  p.extendTitle = t("mode.extend");
  p.extendDetail = t("panel.extend.detail");
  p.mirrorTitle = t("mode.mirror");
  p.mirrorDetail = t("panel.mirror.detail");

  p.penLabel = t("panel.pen");
  p.penDetail = penDetail(s, l);
  p.penOn = s.penHighRate;
  // The pen toggle needs extend as well as a panel that is not busy; the mode tiles need only the
  // latter.
  p.penEnabled = s.extend && !p.busy;

  const bool stopLabel = s.phase == Phase::serving || s.phase == Phase::stopping;
  // Starting shows start and stopping shows stop; only the stopped phase makes the button
  // prominent.
  p.startStopTitle = t(stopLabel ? "action.stopServing" : "action.startServing");
  p.startStopSymbol = stopLabel ? "stop.fill" : "play.fill";
  p.startStopProminent = s.phase == Phase::stopped;
  p.startStopEnabled = !p.busy;

  // The QR button works only while serving; the other buttons are always enabled.
  p.footer = {
      {"qrcode", t("panel.help.qr"), PanelCommand::showQr, serving},
      {"gearshape", t("panel.help.settings"), PanelCommand::showSettings, true},
      {"wand.and.stars", t("panel.help.setup"), PanelCommand::showSetup, true},
      {"info.circle", t("about.title", kProduct), PanelCommand::showAbout, true},
      {"power", t("action.quit", t("app.hostName", kProduct)), PanelCommand::quit, true},
  };
  return p;
}

}  // namespace lumenrail::PanelPresenter
