// Between decoder and driver: the filter chain, channel selection, format negotiation,
// resampling, and the lead-in silence.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "player.hpp"

namespace raved3::engine {

namespace {

// A driver's rate closer than this share (in percent) to the stream's is played without
// resampling, as if it were the stream's own.
constexpr unsigned kResampleThresholdPercent = 6;

// Multiplies two 4.28 fixed-point values through a 64-bit product and drops the 28 fraction bits,
// so 0.5 (1<<27) times 0.5 gives 0.25 (1<<26).
fixed_t multiply(fixed_t x, fixed_t y) { return fixed_t((std::int64_t(x) * y) >> 28); }

// Samples of a timer at a sample rate. libmad's own count knows only its listed rates and
// answers 0 for any other, which a sound device may well choose.
long count(mad_timer_t timer, unsigned rate) {
  // Whole seconds times the rate, plus the fraction's share of the rate, truncated. At 48000 Hz,
  // 1.5 s gives 48000 + 24000 = 72000. The 64-bit product keeps rate times fraction from
  // overflowing.
  return timer.seconds * long(rate) +
         long(rate * std::uint64_t(timer.fraction) / MAD_TIMER_RESOLUTION);
}

// Averages both channels' subband samples into channel 0 before synthesis; the sum is taken in 64
// bits so that it cannot overflow.
mad_flow mono_filter(Player&, mad_frame* frame) {
  if (frame->header.mode != MAD_MODE_SINGLE_CHANNEL) {
    const unsigned slots = MAD_NSBSAMPLES(&frame->header);
    for (unsigned s = 0; s < slots; ++s)
      for (int sb = 0; sb < 32; ++sb)
        frame->sbsample[0][s][sb] =
            fixed_t((std::int64_t(frame->sbsample[0][s][sb]) + frame->sbsample[1][s][sb]) / 2);
    // Once the frame is marked single channel, MAD_NCHANNELS counts one channel, so gain_filter,
    // fadein_filter and synthesis touch only channel 0. setup_filters adds this filter before
    // those two for that reason.
    frame->header.mode = MAD_MODE_SINGLE_CHANNEL;
  }
  return MAD_FLOW_CONTINUE;
}

mad_flow gain_filter(Player& player, mad_frame* frame) {
  // The table holds one 4.28 factor per channel and per subband, so a gain could be shaped by
  // frequency; setup_filters and set_file_gain give every entry the same value.
  const fixed_t(&table)[2][32] = player.output.gain_table;
  const unsigned channels = MAD_NCHANNELS(&frame->header);
  const unsigned slots = MAD_NSBSAMPLES(&frame->header);
  for (unsigned ch = 0; ch < channels; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      const fixed_t factor = table[ch][sb];
      // Factors of exactly 1.0 leave the samples unchanged, so the multiply is skipped. This is
      // the usual case for a ReplayGain file that needs no gain.
      if (factor == kFixedOne) continue;
      for (unsigned s = 0; s < slots; ++s)
        frame->sbsample[ch][s][sb] = multiply(frame->sbsample[ch][s][sb], factor);
    }
  return MAD_FLOW_CONTINUE;
}

// Ramps the gain from 0 at the file's start to 1.0 at the fade-in time, one subband slot
// (32 samples) at a time.
mad_flow fadein_filter(Player& player, mad_frame* frame) {
  // play_timer is advanced in on_output after each frame is played, so here it holds the start
  // time of this frame.
  const mad_timer_t played = player.stats.play_timer;
  const mad_timer_t fade = player.fade_in;
  if (mad_timer_compare(played, fade) >= 0) return MAD_FLOW_CONTINUE;

  const unsigned rate = frame->header.samplerate;
  const mad_timer_t duration = frame->header.duration;
  // The fade's length in samples at this frame's rate, for example 88200 for a 2 s fade at 44100
  // Hz.
  const long fade_count = count(fade, rate);
  if (fade_count <= 0) return MAD_FLOW_CONTINUE;  // shorter than one sample: nothing to ramp

  long slots = MAD_NSBSAMPLES(&frame->header);
  mad_timer_t end = played;
  mad_timer_add(&end, duration);
  // The fade ends inside this frame, so only the slots before its end are ramped. For a
  // 1152-sample frame (36 slots) with 576 samples of fade left, slots = 36 * 576 / 1152 = 18, and
  // the rest keep their level.
  if (mad_timer_compare(fade, end) < 0) {
    mad_timer_t rest = fade;
    mad_timer_t minus_played = played;
    mad_timer_negate(&minus_played);
    mad_timer_add(&rest, minus_played);
    const long frame_count = count(duration, rate);
    if (frame_count > 0) slots = slots * count(rest, rate) / frame_count;
  }

  // The starting gain is the share of the fade already played, in 4.28. After 44100 of 88200
  // samples it is 0.5, or 1<<27.
  std::int64_t gain = (std::int64_t(count(played, rate)) << 28) / fade_count;
  // A fade shorter than 32 samples reaches full gain after its first slot.
  const long steps = fade_count / 32 > 0 ? fade_count / 32 : 1;
  // Each slot adds 1.0 divided by the fade's slot count: for 88200 samples that is 2756 steps of
  // about 1/2756.
  const std::int64_t step = kFixedOne / steps;
  const unsigned channels = MAD_NCHANNELS(&frame->header);
  for (long s = 0; s < slots; ++s, gain += step)
    for (unsigned ch = 0; ch < channels; ++ch)
      for (int sb = 0; sb < 32; ++sb)
        frame->sbsample[ch][s][sb] = multiply(frame->sbsample[ch][s][sb], fixed_t(gain));
  return MAD_FLOW_CONTINUE;
}

// Negotiates a new channel count or rate with the driver and decides on resampling.
bool reconfigure(Player& player, const mad_header& header, int channels, unsigned rate) {
  auto& out = player.output;
  Diagnostics& diagnostics = player.diagnostics;
  if (player.verbosity >= 1 && rate != header.samplerate)
    diagnostics.report_error("output", "using output sample frequency %u Hz", rate);

  // depth_in may be 0, meaning no depth was asked for. config may change any field of format, and
  // the values the driver accepted are read back from it below.
  OutputFormat format{channels, int(rate), out.depth_in};
  if (DriverStatus status = out.driver->config(format); !status.ok()) {
    player.fail(Outcome::kOutputFailed,
                diagnostics.report_driver_error("output", status, out.path));
    return false;
  }
  // Storing the asked-for input makes on_output renegotiate only when the stream's channels or
  // rate change. mark_due makes the next samples played be recorded as the start of a new format.
  out.channels_in = channels;
  out.rate_in = rate;
  out.mark_due = true;
  out.channels_out = format.channels;
  out.rate_out = unsigned(format.sample_rate);
  out.depth_out = format.bit_depth;

  // When the channel counts differ, on_output either feeds the first channel to both driver
  // channels or drops the second one.
  if (player.verbosity >= -1 && channels != out.channels_out)
    diagnostics.report_error(
        "output", channels == 1
                      ? "mono output not available; forcing stereo"
                      : "stereo output not available; using first channel (use -m to mix)");
  if (player.verbosity >= 0 && out.rate_in != out.rate_out)
    diagnostics.report_error("output", "sample frequency %u Hz not available; closest %u Hz",
                             out.rate_in, out.rate_out);
  if (player.verbosity >= -1 && out.depth_in != 0 && out.depth_in != out.depth_out)
    diagnostics.report_error("output", "bit depth %u not available; using %u",
                             unsigned(out.depth_in), unsigned(out.depth_out));

  // The difference is taken in the order that keeps the unsigned subtraction from wrapping.
  const unsigned difference =
      out.rate_out > out.rate_in ? out.rate_out - out.rate_in : out.rate_in - out.rate_out;
  // For a 44100 Hz stream the threshold is 44100 * 6 / 100 = 2646 Hz. A 48000 Hz device is 3900 Hz
  // away, so that stream is resampled. An empty buffer is the sign on_output reads as no
  // resampling.
  if (difference < out.rate_in * kResampleThresholdPercent / 100) {
    out.resample_buffer.clear();
    out.resample_buffer.shrink_to_fit();
    return true;
  }
  // The buffer survives later renegotiations and is only allocated when empty. It holds two areas
  // of kResampleAreaSamples, one for each channel.
  if (out.resample_buffer.empty()) {
    try {
      out.resample_buffer.assign(2 * std::size_t(kResampleAreaSamples), 0);
    } catch (const std::bad_alloc&) {
      player.fail(
          Outcome::kEngineFailed,
          diagnostics.report_error("output", "not enough memory to allocate resampling buffer"));
      return false;
    }
  }
  // Both resamplers are set up even for mono input. On failure the buffer is freed, so that
  // on_output does not use a resampler that was never set up.
  if (resample_setup(out.resample[0], int(out.rate_in), int(out.rate_out)) == -1 ||
      resample_setup(out.resample[1], int(out.rate_in), int(out.rate_out)) == -1) {
    player.fail(Outcome::kOutputFailed,
                diagnostics.report_error("output", "cannot resample %u Hz to %u Hz", out.rate_in,
                                         out.rate_out));
    out.resample_buffer.clear();
    out.resample_buffer.shrink_to_fit();
    return false;
  }
  if (player.verbosity >= -1)
    diagnostics.report_error("output", "resampling %u Hz to %u Hz", out.rate_in, out.rate_out);
  return true;
}

}  // namespace

// Rebuilds the chain in a fixed order: control, mono mix, gain, fade-in. Returns 0 on success, or
// -1 with an empty chain if allocation fails.
int setup_filters(Player& player) {
  auto& chain = player.output.filters;
  try {
    chain.clear();
    if (player.options & OPT_TTY_CONTROL) chain.push_back({control_filter});
    if (player.output.select == CHANNEL_MONO) chain.push_back({mono_filter, true});
    // With ReplayGain each file sets its own factors (set_file_gain); a file that needs
    // none leaves them at 1.0, which the filter passes by.
    if (player.output.gain != kFixedOne || player.replaygain.mode != ReplayGainMode::kOff) {
      // Every entry starts at the global gain; with ReplayGain, set_file_gain later overwrites
      // them for each file.
      for (auto& channel : player.output.gain_table)
        for (fixed_t& factor : channel) factor = player.output.gain;
      chain.push_back({gain_filter, true});
    }
    if (player.options & OPT_FADE_IN) chain.push_back({fadein_filter});
  } catch (const std::bad_alloc&) {
    chain.clear();
    return -1;
  }
  return 0;
}

// Combines the global 4.28 gain with the file's factor. At 1.0 (268435456), a factor of 0.5 gives
// 134217728. A factor of 10 would exceed INT32_MAX and stops at 2147483647, just under 8.0; zero
// or a negative result gives silence.
void set_file_gain(Player& player, double replaygain_factor) {
  // Saturates at the largest 4.28 factor, as the gain option does.
  const double gain = std::round(double(player.output.gain) * replaygain_factor);
  const fixed_t factor = gain >= 2147483647.0 ? fixed_t(2147483647) : gain <= 0 ? 0 : fixed_t(gain);
  for (auto& channel : player.output.gain_table)
    for (fixed_t& entry : channel) entry = factor;
}

// Resetting the table to 1.0 lets gain_filter pass samples unchanged if it runs again before
// setup_filters refills it.
void free_filters(Player& player) {
  player.output.filters.clear();
  player.output.filters.shrink_to_fit();
  for (auto& channel : player.output.gain_table)
    for (fixed_t& factor : channel) factor = kFixedOne;
}

namespace {

// The part of a frame's samples that reaches the driver: all of them, or in a gapless
// session those left after the encoder's delay and before its padding.
struct Span {
  // Index of the first kept sample within the frame.
  std::size_t from = 0;
  std::int32_t length = 0;
};

// Ramps the first samples after an exact seek up from silence, over 10 ms of the output, so
// that the new sound does not start with a click. The samples are copied out of the decoder's
// frame unless they are the player's own (resampled).
void fade_in(Player& player, PlayRequest& request, bool own) {
  auto& out = player.output;
  // kFadeDue makes the length be taken from the output rate on the first call after a seek: 480
  // samples at 48000 Hz, and never fewer than 1.
  if (out.fade_length == kFadeDue) out.fade_length = std::max(1u, out.rate_out / 100);
  // fade_done persists across calls, so the ramp carries on over as many frames as it needs.
  if (out.fade_done >= out.fade_length || request.sample_count <= 0) return;
  const auto count = std::size_t(request.sample_count);
  fixed_t* channels[2] = {const_cast<fixed_t*>(request.samples[0]),
                          const_cast<fixed_t*>(request.samples[1])};
  // The decoder's samples are const, so they are copied into fade_buffer (two areas of count
  // samples) before scaling. A channel that aliases the first one shares its copy.
  if (!own) {
    out.fade_buffer.resize(2 * count);
    for (int c = 0; c < 2; ++c) {
      if (request.samples[c] == nullptr) continue;
      if (c == 1 && request.samples[1] == request.samples[0]) {
        channels[1] = channels[0];
        continue;
      }
      std::copy_n(request.samples[c], count, out.fade_buffer.data() + std::size_t(c) * count);
      channels[c] = out.fade_buffer.data() + std::size_t(c) * count;
    }
  }
  const std::uint32_t length = out.fade_length;
  for (std::size_t i = 0; i < count && out.fade_done < length; ++i, ++out.fade_done) {
    // The gain is (k + 1) / (length + 1). For length 480 it runs from 1/481 to 480/481, never
    // exactly 0 or 1.0.
    const auto gain = fixed_t((std::int64_t(out.fade_done) + 1) * kFixedOne / (std::int64_t(length) + 1));
    channels[0][i] = multiply(channels[0][i], gain);
    // A second channel that aliases the first is skipped; otherwise it would be scaled twice.
    if (channels[1] != nullptr && channels[1] != channels[0]) channels[1][i] = multiply(channels[1][i], gain);
  }
  request.samples[0] = channels[0];
  request.samples[1] = channels[1];
}

// Marks where a file, a seek or a format begins in the output's count of frames.
void mark_output(Player& player, const PcmView& pcm) {
  auto& out = player.output;
  out.mark_due = false;
  // Without a position tracker there is nothing to record, but mark_due is still cleared.
  if (player.env.position == nullptr) return;
  player.env.position->add({out.frames_sent, out.entry, out.file_sample, pcm.samplerate,
                            out.rate_out, out.seek_serial,
                            player.input.path != nullptr ? player.input.path : ""});
}

// Counts frames given to the driver.
void count_sent(Player& player, std::int32_t frames) {
  // Negative counts add nothing to the total.
  player.output.frames_sent += frames > 0 ? frames : 0;
  if (player.env.position != nullptr) player.env.position->set_written(player.output.frames_sent);
}

// The skip and keep budgets are used up across frames. With skip 1105 and a 1152-sample frame,
// 1105 samples are dropped and at most 47 kept. Once keep reaches 0, every later span is empty.
Span samples_to_play(Player& player, const PcmView& pcm) {
  Span span{0, pcm.length};
  auto& trim = player.input.gapless;
  if (!trim.active) return span;
  const std::uint64_t drop = std::min<std::uint64_t>(trim.skip, std::uint64_t(span.length));
  trim.skip -= drop;
  span.from = std::size_t(drop);
  span.length = std::int32_t(std::min<std::uint64_t>(std::uint64_t(span.length) - drop, trim.keep));
  trim.keep -= std::uint64_t(span.length);
  return span;
}

}  // namespace

// For each decoded frame: trims it, chooses the channels, renegotiates if the format changed,
// resamples, fades in, marks, plays, and advances the counters. MAD_FLOW_BREAK ends decoding on
// failure.
mad_flow on_output(Player& player, const mad_header& header, const PcmView& pcm) {
  auto& out = player.output;
  const Span span = samples_to_play(player, pcm);

  // Channel selection.
  const fixed_t* first = pcm.samples[0] + span.from;
  const fixed_t* second = nullptr;
  int n = 1;
  // With a mono stream and stereo selected, the one buffer feeds both driver channels.
  if (pcm.channels == 1) {
    if (out.select == CHANNEL_STEREO) {
      second = first;
      n = 2;
    }
  } else if (out.select == CHANNEL_LEFT) {
  } else if (out.select == CHANNEL_RIGHT) {
    first = pcm.samples[1] + span.from;
  } else if (out.select == CHANNEL_STEREO || header.mode != MAD_MODE_DUAL_CHANNEL) {
    second = pcm.samples[1] + span.from;
    n = 2;
  } else {  // dual channel without a choice: the first, said once per session
    // The message appears only while select is still CHANNEL_DEFAULT. Setting CHANNEL_FIRST keeps
    // it from repeating and also from reaching this branch again.
    if (out.select == CHANNEL_DEFAULT && player.verbosity >= -1)
      player.diagnostics.report_error("output",
                                      "no channel selected for dual channel; using first");
    out.select = CHANNEL_FIRST;
  }

  // The check is against the last negotiated input, so a mid-stream change of rate or channels
  // reconfigures the driver.
  if (n != out.channels_in || pcm.samplerate != out.rate_in)
    if (!reconfigure(player, header, n, pcm.samplerate)) return MAD_FLOW_BREAK;

  // If the driver kept a different channel count, a stereo device gets the first channel twice and
  // a mono device gets only the first.
  if (out.channels_in != out.channels_out) second = out.channels_out == 2 ? first : nullptr;

  PlayRequest request;
  if (out.resample_buffer.empty()) {
    request.sample_count = span.length;
    request.samples[0] = first;
    request.samples[1] = second;
  } else {
    fixed_t* area0 = out.resample_buffer.data();
    fixed_t* area1 = area0 + kResampleAreaSamples;
    // The request's sample count comes from the first channel's run.
    request.sample_count =
        resample_run(out.resample[0], span.length, first, area0, kResampleAreaSamples);
    request.samples[0] = area0;
    // When the source is duplicated, the first channel's output is reused instead of running the
    // second resampler.
    if (second == first) {
      request.samples[1] = area0;
    } else if (second != nullptr) {
      resample_run(out.resample[1], span.length, second, area1, kResampleAreaSamples);
      request.samples[1] = area1;
    }
  }
  request.quantize_mode = out.quantize_mode;
  request.stats = &player.stats.audio;
  // Resampled areas belong to the player and can be scaled in place; decoder samples must be
  // copied first.
  if (out.fade_length != 0) fade_in(player, request, !out.resample_buffer.empty());
  // A mark is made only when samples actually go out, so its frames_sent matches the first sample
  // of the new segment.
  if (out.mark_due && request.sample_count > 0) mark_output(player, pcm);

  DriverStatus status;
  // In a gapless session a frame trimmed to nothing never reaches the driver.
  if (request.sample_count > 0 || !player.input.gapless.active) status = out.driver->play(request);
  if (!status.ok()) {
    player.fail(Outcome::kOutputFailed,
                player.diagnostics.report_driver_error("output", status, out.path));
    return MAD_FLOW_BREAK;
  }
  if (request.samples[0] != nullptr) count_sent(player, request.sample_count);
  // file_sample counts decoded samples before resampling, which is the position mark_output
  // records.
  out.file_sample += span.length;
  ++player.stats.play_framecount;
  // This advance is what fadein_filter reads as the next frame's start time.
  mad_timer_add(&player.stats.play_timer, header.duration);
  show_status(player, &header, nullptr, false);
  return MAD_FLOW_CONTINUE;
}

// Configures the driver for 44100 Hz stereo and plays blocks of zeros until the duration is
// filled. Returns -1 after reporting any driver or memory failure.
int play_silence(Player& player, mad_timer_t duration, const char* label) {
  auto& out = player.output;
  Diagnostics& diagnostics = player.diagnostics;
  OutputFormat format{2, 44100, 0};
  if (DriverStatus status = out.driver->config(format); !status.ok()) {
    player.fail(Outcome::kOutputFailed, diagnostics.report_driver_error("audio", status, out.path));
    return -1;
  }
  out.channels_in = out.channels_out = format.channels;
  out.rate_in = out.rate_out = unsigned(format.sample_rate);
  // The fallback guards against a driver that reports a rate of 0.
  const unsigned rate = out.rate_out > 0 ? out.rate_out : 44100;
  // A block is at most 3456 samples (72 ms at 48000 Hz), or one second at very low rates.
  const long block = rate < 3456 ? long(rate) : 3456;

  std::vector<fixed_t> zeros;
  try {
    zeros.assign(std::size_t(block), 0);
  } catch (const std::bad_alloc&) {
    player.fail(Outcome::kEngineFailed,
                diagnostics.report_error("silence", "not enough memory to allocate sample buffer"));
    return -1;
  }

  PlayRequest request;
  request.sample_count = std::int32_t(block);
  request.samples[0] = zeros.data();
  // One zero buffer serves both channels.
  request.samples[1] = out.channels_out == 2 ? zeros.data() : nullptr;
  request.quantize_mode = out.quantize_mode;
  request.stats = &player.stats.audio;

  mad_timer_t unit;
  mad_timer_set(&unit, 0, unsigned(block), rate);
  mad_timer_t remaining = duration;  // negative: the time still to fill
  // remaining is kept negative and grows toward zero by one unit per pass. At 44100 Hz, one second
  // is 12 full blocks (41472 samples) and then a last one of 2628.
  if (mad_timer_sign(remaining) > 0) mad_timer_negate(&remaining);
  while (mad_timer_sign(remaining) < 0) {
    mad_timer_t left = remaining;
    mad_timer_negate(&left);
    if (mad_timer_compare(unit, left) > 0) {
      unit = left;
      request.sample_count = std::int32_t(count(unit, rate));
    }
    // A remainder that rounds to zero samples is not played, but the timers still advance so that
    // the loop ends.
    if (request.sample_count > 0) {
      if (DriverStatus status = out.driver->play(request); !status.ok()) {
        player.fail(Outcome::kOutputFailed,
                    diagnostics.report_driver_error("audio", status, out.path));
        return -1;
      }
      count_sent(player, request.sample_count);
    }
    // global_timer moves on during silence, since no decoded frames advance it.
    mad_timer_add(&player.stats.global_timer, unit);
    if (player.verbosity > 0) show_status(player, nullptr, label, false);
    mad_timer_add(&remaining, unit);
  }
  return 0;
}

}  // namespace raved3::engine
