/*
 * Merges what the clients ask of the shared stream, over copies of their snapshots taken once in
 * the constructor, so later changes on a ClientConn are not seen by an existing instance. Each
 * query scans that copy; the static helpers record one client's caps or encoder settings on its
 * ClientConn and build the line to log; departure reports which merges a leaving client was part
 * of.
 */
#include "wire/ClientWishes.hpp"

#include <algorithm>
#include <cstdio>

namespace lumenrail {

ClientWishes::ClientWishes(const std::vector<std::shared_ptr<ClientConn>>& clients) {
  clients_.reserve(clients.size());
  for (const auto& conn : clients) clients_.push_back(conn->snapshot());
}

template <class Pred>
bool ClientWishes::any(Pred pred) const {
  return std::any_of(clients_.begin(), clients_.end(), pred);
}

bool ClientWishes::audio() const {
  return any([](const ClientConn::Snapshot& c) { return c.wantsAudio; });
}

bool ClientWishes::audioPcm() const {
  return any([](const ClientConn::Snapshot& c) { return c.wantsAudio && c.wantsAudioPcm; });
}

bool ClientWishes::audioAac() const {
  return any([](const ClientConn::Snapshot& c) { return c.wantsAudio && !c.wantsAudioPcm; });
}

// A single declared client without HEVC vetoes it, while undeclared clients are skipped: {declared
// with HEVC, undeclared} gives true, {undeclared} alone gives false.
bool ClientWishes::hevc() const {
  bool anyDeclared = false;
  for (const auto& c : clients_) {
    if (!c.capsDeclared) continue;
    anyDeclared = true;
    if (!c.wantsHevc) return false;
  }
  return anyDeclared;
}

// Each knob takes the maximum among the clients that set it, and its bit joins the merged fields,
// masked to the known ones. Quality 0.5 and 0.8 merge to 0.8; an fps cap from only one client
// passes through unchanged.
Wire::EncoderConfigRequest ClientWishes::encoderConfig() const {
  Wire::EncoderConfigRequest merged = Wire::EncoderConfigRequest::none();
  for (const auto& c : clients_) {
    const auto& r = c.encoderConfig;
    if (r.hasQuality()) merged.quality = merged.hasQuality() ? std::max(merged.quality, r.quality) : r.quality;
    if (r.hasFpsCap()) merged.fpsCap = merged.hasFpsCap() ? std::max(merged.fpsCap, r.fpsCap) : r.fpsCap;
    if (r.hasBitrate()) {
      merged.bitrateKbps = merged.hasBitrate() ? std::max(merged.bitrateKbps, r.bitrateKbps) : r.bitrateKbps;
    }
    merged.fields |= r.fields & Wire::EncoderField::all;
  }
  return merged;
}

// With forceAac the PCM bit is cleared before it is recorded, so the client is stored and logged
// as audio:aac. hevcChanged comes from declareCaps, and the line lists only the features that were
// set.
ClientWishes::CapsUpdate ClientWishes::recordCaps(ClientConn& conn, uint32_t bits, bool forceAac) {
  const bool hevc = bits & Wire::ClientFeature::hevc;
  const bool audio = bits & Wire::ClientFeature::audio;
  const bool pcm = (bits & Wire::ClientFeature::audioPcm) && !forceAac;
  const bool chunk = bits & Wire::ClientFeature::frameChunk;
  CapsUpdate update;
  update.hevcChanged = conn.declareCaps(audio, pcm, hevc, chunk);
  char hexBits[16];
  std::snprintf(hexBits, sizeof hexBits, "%x", bits);
  std::vector<std::string> words;
  if (audio) words.push_back(pcm ? "audio:pcm" : "audio:aac");
  if (hevc) words.push_back("hevc");
  if (chunk) words.push_back("chunk");
  update.line = std::string("ClientCaps ← client: 0x") + hexBits;
  if (!words.empty()) {
    update.line += " (";
    for (size_t i = 0; i < words.size(); ++i) update.line += (i ? "," : "") + words[i];
    update.line += ")";
  }
  return update;
}

std::optional<std::string> ClientWishes::recordEncoderConfig(ClientConn& conn,
                                                              const Wire::EncoderConfigRequest& request) {
  // Nothing is logged or returned when setEncoderConfig refuses the request; otherwise the line
  // names each knob that was set, or says nothing.
  if (!conn.setEncoderConfig(request)) return std::nullopt;
  std::vector<std::string> parts;
  if (request.hasQuality()) {
    char q[32];
    std::snprintf(q, sizeof q, "quality %.2f", static_cast<double>(request.quality));
    parts.emplace_back(q);
  }
  if (request.hasFpsCap()) parts.push_back("fps≤" + std::to_string(request.fpsCap));
  if (request.hasBitrate()) parts.push_back(std::to_string(request.bitrateKbps) + " kbps");
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return "EncoderConfig 0x1C ← client (fd " + std::to_string(conn.fd) +
         "): " + (text.empty() ? std::string("nothing") : text);
}

// encoder is true when the client asked for any encoder setting, and hevc when it declared caps at
// all.
ClientWishes::Departure ClientWishes::departure(const ClientConn& conn) {
  const auto c = conn.snapshot();
  return {c.wantsAudio, c.capsDeclared, !c.encoderConfig.isEmpty()};
}

}  // namespace lumenrail
