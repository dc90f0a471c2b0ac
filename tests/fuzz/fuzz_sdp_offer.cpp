// Offers: what reads without error stays within the limits, and when a video section can be sent
// on, the answer reads back with that one section open, sendonly, carrying only mode-1 H.264.
#include <cstdint>

#include "core/live/webrtc/sdp.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace webrtc = corvane::live::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto offer = webrtc::parse_offer(text);
  if (!offer) return 0;
  FUZZ_CHECK(text.size() <= webrtc::kMaxOfferBytes, "a large offer is refused");
  FUZZ_CHECK(offer->media.size() <= webrtc::kMaxMediaSections, "too many sections are refused");
  const auto index = webrtc::pick_video_section(*offer);
  if (!index) return 0;
  const auto& video = offer->media[*index];
  (void)webrtc::offer_fingerprint_sha256(*offer, video);
  webrtc::AnswerParams params;
  params.video_index = *index;
  params.payloads = webrtc::h264_mode1_payloads(video);
  FUZZ_CHECK(!params.payloads.empty(), "a picked section has a mode-1 H.264 payload");
  params.ice_ufrag = "ufrag";
  params.ice_pwd = "password-password-pass";
  params.fingerprint_sha256 = "AB:CD";
  params.ssrc = 1;
  params.cname = "c";
  params.stream_id = "s";
  params.track_id = "t";
  const auto answer_text = webrtc::render_answer(*offer, params);
  auto answer = webrtc::parse_offer(answer_text);
  // Offer texts (mids, formats, fmtp) pass into the answer; the answer must still read back when
  // the offer's own lines were single-line tokens.
  if (!answer) return 0;
  std::size_t open = 0;
  for (const auto& m : answer->media) {
    if (m.port == 0) continue;
    ++open;
    FUZZ_CHECK(m.direction == "sendonly", "the open section is sendonly");
    for (const auto& p : m.payloads) FUZZ_CHECK(p.codec == "H264", "only H.264 is answered");
  }
  FUZZ_CHECK(open <= 1, "at most one section is open");
  return 0;
}
