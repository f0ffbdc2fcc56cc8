/*
 * Issues RandR requests on the root window of one X display and turns each reply into a result or
 * a success flag; no call keeps state between requests. Replies are held through ownReply, and a
 * missing reply or error becomes an empty result, nullopt, {0, 0} or false rather than an
 * exception. Monitors are defined through a hand-built RRSetMonitor request, and setMonitor falls
 * back to deleting the monitor and defining it again. Modes get a CVT timing and a name carrying
 * kModeTag, which is how hostModesOn later finds them among the server's modes. Requests that must
 * match the current layout read the configuration timestamp first.
 */
#include "desktop/x11/RandrScreen.hpp"

#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "desktop/x11/CvtMode.hpp"
#include "platform/CReply.hpp"

namespace lumenrail {

namespace {

// xcb_request_check waits until the server has handled the checked request; a null error reply
// means it succeeded.
bool ok(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  const auto error = ownReply(xcb_request_check(c, cookie));
  return error == nullptr;
}

// RRSetMonitor written out by hand: the generated request leaves part of its
// I/O vector uninitialised (some libxcb-randr builds send garbage lengths
// and lose the connection).
xcb_void_cookie_t sendSetMonitor(xcb_connection_t* c, xcb_window_t root, const xcb_randr_monitor_info_t& info,
                                 const std::vector<uint32_t>& outputs) {
  // The first four bytes are the request header, left zero for xcb_send_request to fill with the
  // opcodes and length; the root window follows at offset 4, then the monitor record, then one
  // 32-bit id per output.
  std::vector<uint8_t> body(8 + sizeof info + outputs.size() * 4, 0);
  std::memcpy(body.data() + 4, &root, 4);
  xcb_randr_monitor_info_t head = info;
  // The count written in the record always comes from the output list that is actually sent,
  // whatever the caller's info holds.
  head.nOutput = uint16_t(outputs.size());
  std::memcpy(body.data() + 8, &head, sizeof head);
  if (!outputs.empty()) std::memcpy(body.data() + 8 + sizeof head, outputs.data(), outputs.size() * 4);
  // The fields are one I/O vector, the randr extension, the SetMonitor minor opcode and a request
  // with no reply.
  static const xcb_protocol_request_t request = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  // xcb_send_request may write into the two iovecs before the one it is given, so the body goes in
  // the third slot and the first two are left for it.
  iovec parts[3];
  parts[2].iov_base = body.data();
  parts[2].iov_len = body.size();
  return {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
}

// The casts truncate, so callers must check ranges first, as setMonitor does; the name field
// carries the monitor's id.
xcb_randr_monitor_info_t monitorInfo(const RandrScreen::Monitor& m) {
  xcb_randr_monitor_info_t info{};
  info.name = m.id;
  info.primary = m.primary ? 1 : 0;
  info.x = int16_t(m.x);
  info.y = int16_t(m.y);
  info.width = uint16_t(m.width);
  info.height = uint16_t(m.height);
  info.width_in_millimeters = m.widthMm;
  info.height_in_millimeters = m.heightMm;
  return info;
}

// Outputs meant to be lit without a panel come first; a real connector only
// when nothing is plugged into it, so a screen the user turned off stays off.
int outputRank(const std::string& name, uint8_t connection) {
  // A connected real output gets -1 and is never offered. For example, "DUMMY1" ranks 1 and an
  // unplugged "HDMI-1" ranks 2.
  if (name.rfind("VIRTUAL", 0) == 0) return 0;
  if (name.rfind("DUMMY", 0) == 0) return 1;
  if (connection == XCB_RANDR_CONNECTION_DISCONNECTED) return 2;
  return -1;
}

// Falls back to XCB_CURRENT_TIME when the resources cannot be read.
xcb_timestamp_t configTimestamp(xcb_connection_t* c, xcb_window_t root) {
  const auto res = ownReply(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (res == nullptr) return XCB_CURRENT_TIME;
  const xcb_timestamp_t t = res->config_timestamp;
  return t;
}

// Every mode this host makes carries this in its name.
constexpr const char* kModeTag = " lumenrail-";

}  // namespace

// Allows 0 to 32767: negative positions are refused as well as those too large for int16.
bool RandrScreen::fitsPosition(int64_t v) { return v >= 0 && v <= std::numeric_limits<int16_t>::max(); }

std::vector<RandrScreen::Monitor> RandrScreen::monitors() const {
  xcb_connection_t* c = display_->connection();
  std::vector<Monitor> result;
  // The final argument 1 asks only for active monitors; monitors with zero width or height are
  // skipped below.
  const auto r = ownReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, display_->root(), 1), nullptr));
  if (r == nullptr) return result;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width == 0 || m->height == 0) continue;
    Monitor mon{m->name, m->primary != 0, m->automatic != 0, m->x, m->y, m->width, m->height,
                m->width_in_millimeters, m->height_in_millimeters, {}};
    const xcb_randr_output_t* outs = xcb_randr_monitor_info_outputs(m);
    mon.outputs.assign(outs, outs + xcb_randr_monitor_info_outputs_length(m));
    result.push_back(std::move(mon));
  }
  return result;
}

// Takes the millimetre size from the current entry of the size table, which is bounds-checked
// against sizeID, and always takes the pixel size from the root window.
std::optional<RandrScreen::ScreenSize> RandrScreen::screenSize() const {
  xcb_connection_t* c = display_->connection();
  const auto r = ownReply(xcb_randr_get_screen_info_reply(c, xcb_randr_get_screen_info(c, display_->root()), nullptr));
  std::optional<ScreenSize> result;
  if (r != nullptr) {
    const xcb_randr_screen_size_t* sizes = xcb_randr_get_screen_info_sizes(r.get());
    if (r->sizeID < xcb_randr_get_screen_info_sizes_length(r.get())) {
      const xcb_randr_screen_size_t& s = sizes[r->sizeID];
      result = ScreenSize{s.width, s.height, s.mwidth, s.mheight};
    }
  }
  // The root window's size is the truth; the size table may lag behind.
  try {
    const auto [rw, rh] = display_->rootSize();
    // With no usable table entry, the size assumes 96 DPI: a 1920-pixel width gives lround(1920 *
    // 25.4 / 96) = 508 mm.
    if (!result) result = ScreenSize{rw, rh, uint32_t(std::lround(rw * 25.4 / 96)), uint32_t(std::lround(rh * 25.4 / 96))};
    result->width = rw;
    result->height = rh;
  } catch (const X11Error&) {
    // A failed root-size read gives nullopt, even when the size table answered.
    return std::nullopt;
  }
  return result;
}

std::pair<int32_t, int32_t> RandrScreen::maxScreenSize() const {
  xcb_connection_t* c = display_->connection();
  const auto r =
      ownReply(xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, display_->root()), nullptr));
  // {0, 0} stands for an unreadable range.
  if (r == nullptr) return {0, 0};
  const std::pair<int32_t, int32_t> max{r->max_width, r->max_height};
  return max;
}

bool RandrScreen::setScreenSize(const ScreenSize& size) {
  xcb_connection_t* c = display_->connection();
  return ok(c, xcb_randr_set_screen_size_checked(c, display_->root(), uint16_t(size.width), uint16_t(size.height),
                                                 size.widthMm, size.heightMm));
}

bool RandrScreen::setMonitor(const Monitor& m) {
  // Refuses before sending anything that the 16-bit fields of the request could not hold.
  if (!fitsPosition(m.x) || !fitsPosition(m.y) || m.width < 1 || m.height < 1 || m.width > 0xffff ||
      m.height > 0xffff) {
    return false;
  }
  const xcb_randr_monitor_info_t info = monitorInfo(m);
  xcb_connection_t* c = display_->connection();
  if (ok(c, sendSetMonitor(c, display_->root(), info, m.outputs))) return true;
  // The server refuses to redefine a monitor in place: replace it, and put
  // the old definition back when the new one is refused.
  const std::vector<Monitor> all = monitors();
  auto old = std::find_if(all.begin(), all.end(), [&](const Monitor& o) { return o.id == m.id; });
  // The replacement needs an existing monitor of this id; a new id that failed above is not
  // retried.
  if (old == all.end() || !deleteMonitor(m.id)) return false;
  if (ok(c, sendSetMonitor(c, display_->root(), info, m.outputs))) return true;
  // The result of putting the old definition back is ignored: the call reports false in both
  // cases.
  ok(c, sendSetMonitor(c, display_->root(), monitorInfo(*old), old->outputs));
  return false;
}

bool RandrScreen::setOutputMonitor(uint32_t id, uint32_t output) {
  xcb_randr_monitor_info_t info{};
  info.name = id;
  xcb_connection_t* c = display_->connection();
  // Zero width, height and position leave the geometry to the output's CRTC.
  return ok(c, sendSetMonitor(c, display_->root(), info, {output}));
}

bool RandrScreen::deleteMonitor(uint32_t id) {
  xcb_connection_t* c = display_->connection();
  return ok(c, xcb_randr_delete_monitor_checked(c, display_->root(), id));
}

std::vector<RandrScreen::FreeOutput> RandrScreen::freeOutputs() const {
  xcb_connection_t* c = display_->connection();
  const auto res = ownReply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, display_->root()), nullptr));
  if (res == nullptr) return {};
  // Every info request below passes this timestamp, so all the answers describe the same
  // configuration.
  const xcb_timestamp_t configTime = res->config_timestamp;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  std::vector<uint32_t> idle;
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
    const auto ci =
        ownReply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], configTime), nullptr));
    if (ci == nullptr) continue;
    // A CRTC counts as idle only with no mode and no outputs.
    if (ci->mode == XCB_NONE && ci->num_outputs == 0) idle.push_back(crtcs[i]);
  }
  std::vector<std::pair<int, FreeOutput>> ranked;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res.get()); ++i) {
    const auto info =
        ownReply(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], configTime), nullptr));
    if (info == nullptr) continue;
    const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                           size_t(xcb_randr_get_output_info_name_length(info.get())));
    const int rank = outputRank(name, info->connection);
    const xcb_randr_crtc_t* possible = xcb_randr_get_output_info_crtcs(info.get());
    const int possibleCount = xcb_randr_get_output_info_crtcs_length(info.get());
    // Only an output that nothing lights and that has a rank is offered, paired with the first
    // idle CRTC in its own list of possible CRTCs.
    if (info->crtc == XCB_NONE && rank >= 0) {
      for (int k = 0; k < possibleCount; ++k) {
        if (std::find(idle.begin(), idle.end(), possible[k]) != idle.end()) {
          // The key orders by rank and then by server index: a DUMMY output at index 3 gets
          // 1000003 and sorts before an unplugged output at index 0 with 2000000.
          ranked.push_back({rank * 1'000'000 + i, FreeOutput{outputs[i], possible[k]}});
          break;
        }
      }
    }
  }
  // By rank, then in the server's order (the key carries both; no stable_sort,
  // whose temporary buffer trips the sanitizer's allocator check here).
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FreeOutput> result;
  for (const auto& [rank, free] : ranked) result.push_back(free);
  return result;
}

// Returns nullopt when the server refuses the mode or gives no reply.
std::optional<uint32_t> RandrScreen::createMode(uint32_t width, uint32_t height, double refreshHz) {
  // Mode names are unique on a server: a leftover of an earlier run keeps
  // its name, so ours carry this process and a count.
  static std::atomic<uint32_t> serial{0};
  // Timed for the next whole number of character cells, showing exactly the
  // width asked for: the stream's size need not be a multiple of 8.
  const ModeTiming t = cvtMode((width + 7) / 8 * 8, height, refreshHz);
  // The advertised width is the one asked for, while the timings come from the rounded-up width:
  // 1366 is timed as 1368 and still shows 1366 pixels.
  xcb_randr_mode_info_t info{};
  info.width = uint16_t(width);
  info.height = uint16_t(t.height);
  info.dot_clock = t.dotClockHz;
  info.hsync_start = uint16_t(t.hSyncStart);
  info.hsync_end = uint16_t(t.hSyncEnd);
  info.htotal = uint16_t(t.hTotal);
  info.vsync_start = uint16_t(t.vSyncStart);
  info.vsync_end = uint16_t(t.vSyncEnd);
  info.vtotal = uint16_t(t.vTotal);
  // Negative hsync with positive vsync is the polarity CVT uses for normal blanking.
  info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE | XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE;
  char rate[32];
  // A name looks like "1366x768_60.00" followed by kModeTag, the process id and the serial, which
  // hostModesOn matches on.
  std::snprintf(rate, sizeof rate, "%.2f", refreshHz);
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_" + rate + kModeTag +
                           std::to_string(::getpid()) + "-" + std::to_string(++serial);
  info.name_len = uint16_t(name.size());
  xcb_connection_t* c = display_->connection();
  const auto r = ownReply(xcb_randr_create_mode_reply(
      c, xcb_randr_create_mode(c, display_->root(), info, uint32_t(name.size()), name.data()), nullptr));
  if (r == nullptr) return std::nullopt;
  const uint32_t mode = r->mode;
  return mode;
}

void RandrScreen::destroyMode(uint32_t output, uint32_t mode) {
  // Mode 0 means none and is ignored; output 0 skips removing the mode from an output. Neither
  // result is reported.
  if (mode == 0) return;
  xcb_connection_t* c = display_->connection();
  if (output != 0) ok(c, xcb_randr_delete_output_mode_checked(c, output, mode));
  ok(c, xcb_randr_destroy_mode_checked(c, mode));
}

bool RandrScreen::setCrtc(uint32_t crtc, int32_t x, int32_t y, uint32_t mode, uint32_t output) {
  if (!fitsPosition(x) || !fitsPosition(y)) return false;
  xcb_connection_t* c = display_->connection();
  // The output must list the mode before a CRTC can show it on that output.
  if (mode != 0 && !ok(c, xcb_randr_add_output_mode_checked(c, output, mode))) return false;
  const xcb_randr_output_t outputs[] = {output};
  const auto set = ownReply(xcb_randr_set_crtc_config_reply(
      c,
      xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, configTimestamp(c, display_->root()), int16_t(x), int16_t(y),
                                mode, XCB_RANDR_ROTATION_ROTATE_0, mode != 0 ? 1 : 0, outputs),
      nullptr));
  const bool success = set != nullptr && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  return success;
}

bool RandrScreen::moveOutputs(const Monitor& m, int32_t x, int32_t y) {
  xcb_connection_t* c = display_->connection();
  const auto res = ownReply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, display_->root()), nullptr));
  if (res == nullptr) return false;
  const xcb_timestamp_t configTime = res->config_timestamp;
  std::vector<uint32_t> crtcs;
  for (const uint32_t output : m.outputs) {
    const auto info =
        ownReply(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, configTime), nullptr));
    if (info == nullptr) return false;
    // Outputs that share a CRTC would otherwise move it twice.
    if (info->crtc != XCB_NONE && std::find(crtcs.begin(), crtcs.end(), info->crtc) == crtcs.end()) {
      crtcs.push_back(info->crtc);
    }
  }
  for (const uint32_t crtc : crtcs) {
    const auto ci = ownReply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, configTime), nullptr));
    if (ci == nullptr) return false;
    // Keep each CRTC's offset within the monitor.
    const int32_t cx = x + (ci->x - m.x);
    const int32_t cy = y + (ci->y - m.y);
    const auto set = ownReply(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, configTime, int16_t(cx), int16_t(cy), ci->mode,
                                  ci->rotation, uint32_t(xcb_randr_get_crtc_info_outputs_length(ci.get())),
                                  xcb_randr_get_crtc_info_outputs(ci.get())),
        nullptr));
    const bool success = set != nullptr && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    // Stops at the first refusal; CRTCs already moved stay where they were put.
    if (!success) return false;
  }
  return true;
}

std::vector<uint32_t> RandrScreen::hostModesOn(uint32_t output) const {
  xcb_connection_t* c = display_->connection();
  std::vector<uint32_t> result;
  const auto res = ownReply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, display_->root()), nullptr));
  if (res == nullptr) return result;
  std::map<uint32_t, std::string> names;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  const char* text = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(res.get()));
  const int nameBytes = xcb_randr_get_screen_resources_current_names_length(res.get());
  // Mode names are packed back to back in the names blob in mode order, so a running offset cuts
  // each name out; a length past the blob ends the walk.
  int at = 0;
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res.get()); ++i) {
    if (at + modes[i].name_len > nameBytes) break;
    names[modes[i].id] = std::string(text + at, modes[i].name_len);
    at += modes[i].name_len;
  }
  const auto info = ownReply(
      xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, res->config_timestamp), nullptr));
  if (info == nullptr) return result;
  const xcb_randr_mode_t* ids = xcb_randr_get_output_info_modes(info.get());
  for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.get()); ++i) {
    // operator[] gives an empty name for an id missing from the map, which never matches the tag.
    if (names[ids[i]].find(kModeTag) != std::string::npos) result.push_back(ids[i]);
  }
  return result;
}

bool RandrScreen::crtcShows(uint32_t crtc, uint32_t output) const {
  xcb_connection_t* c = display_->connection();
  // Reads at the current time, so the answer reflects the layout as it stands now.
  const auto ci = ownReply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr));
  if (ci == nullptr) return false;
  const xcb_randr_output_t* outs = xcb_randr_get_crtc_info_outputs(ci.get());
  const int count = xcb_randr_get_crtc_info_outputs_length(ci.get());
  return std::find(outs, outs + count, output) != outs + count;
}

std::optional<uint32_t> RandrScreen::primaryOutput() const {
  xcb_connection_t* c = display_->connection();
  const auto p =
      ownReply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, display_->root()), nullptr));
  if (p == nullptr) return std::nullopt;
  const uint32_t output = p->output;
  // The server answers XCB_NONE, which is 0, when no output is primary, so 0 can come back here as
  // well as a real output.
  return output;
}

bool RandrScreen::setPrimaryOutput(uint32_t output) {
  xcb_connection_t* c = display_->connection();
  // Output XCB_NONE clears the primary output.
  return ok(c, xcb_randr_set_output_primary_checked(c, display_->root(), output));
}

}  // namespace lumenrail
