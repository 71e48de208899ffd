// Echo cancellation on the live path: one call on the paced virtual card (tests/aec/echo_live.h)
// with far-end speech, a room whose buffering (and, optionally, clocks) the card does not
// report, one engine and one buffer size. Prints, second by second, the echo reduction (ERLE),
// the share of near-end blocks paired with their far-end partner, the echo delay the library
// reports and the room's true delay, then a RESULT line with the goals checked. It runs in real
// time; bench/echo_live.sh runs the grid of cases, several at once.
//
//   qv_echo_live_bench --speech FILE [--engine aecm|apm] [--frames 160|320|800] [--hidden MS]
//                      [--drift PPM] [--seconds S] [--dir DIR] [--label TEXT]
//
// FILE is raw signed 16-bit mono at 8000 Hz (bench/echo_live.sh makes it with espeak-ng).
// Exit status: 0 when every goal of the case holds, 1 when one fails, 2 on a usage error or a
// card that cannot be used.
#include "aec/echo_live.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace qv::media;

namespace {

// The goals of the live path.
constexpr double kApmMinDb = 25.0;    // every second from kFromSecond on
constexpr double kAecmMinDb = 15.0;
constexpr double kDriftMinDb = 20.0;  // with the clocks apart
constexpr double kMinPairedPct = 95.0;
constexpr double kMaxDelayErrorMs = 5.0;
constexpr std::size_t kFromSecond = 3;

int usage() {
    std::fprintf(stderr,
                 "usage: qv_echo_live_bench --speech FILE [--engine aecm|apm] [--frames 160|320|800]\n"
                 "                          [--hidden MS] [--drift PPM] [--seconds S] [--dir DIR] [--label TEXT]\n");
    return 2;
}

std::string fmt_db(double v) {
    char b[32];
    if (std::isnan(v)) return "   n/a";
    std::snprintf(b, sizeof b, "%6.1f", v);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    qv::test::live_call call;
    call.seconds = 30.0;
    std::string speech, dir, label;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--speech") speech = v;
        else if (a == "--engine") {
            if (std::strcmp(v, "aecm") == 0) call.kind = ECHO_CANCELLER_AECM;
            else if (std::strcmp(v, "apm") == 0) call.kind = ECHO_CANCELLER_APM;
            else return usage();
        } else if (a == "--frames") call.framesPerBuffer = static_cast<unsigned>(std::atoi(v));
        else if (a == "--hidden") call.hiddenMs = std::atof(v);
        else if (a == "--drift") call.driftPpm = std::atof(v);
        else if (a == "--seconds") call.seconds = std::atof(v);
        else if (a == "--dir") dir = v;
        else if (a == "--label") label = v;
        else return usage();
    }
    if (speech.empty() || call.seconds < 1.0 ||
        (call.framesPerBuffer != 160 && call.framesPerBuffer != 320 && call.framesPerBuffer != 800)) {
        return usage();
    }
    std::ifstream f(speech, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    call.far.resize(bytes.size() / 2);
    if (call.far.size() < 8000) {
        std::fprintf(stderr, "qv_echo_live_bench: %s holds less than a second of speech\n", speech.c_str());
        return 2;
    }
    std::memcpy(call.far.data(), bytes.data(), call.far.size() * 2);

    qv::test::live_card card(dir);
    if (!card.ok()) {
        std::fprintf(stderr, "qv_echo_live_bench: the paced card cannot be used: %s\n", card.error().c_str());
        return 2;
    }
    const bool apm = call.kind == ECHO_CANCELLER_APM;
    const bool drift = call.driftPpm != 0.0;
    const double minDb = drift ? kDriftMinDb : (apm ? kApmMinDb : kAecmMinDb);
    char name[160];
    std::snprintf(name, sizeof name, "%s%s%s frames=%u hidden=%gms drift=%gppm seconds=%g", label.c_str(),
                  label.empty() ? "" : " ", apm ? "APM" : "AECM", call.framesPerBuffer, call.hiddenMs,
                  call.driftPpm, call.seconds);
    std::printf("== %s\n", name);
    std::fflush(stdout);

    const qv::test::live_result r = qv::test::run_live_call(card, call);
    if (!r.opened) {
        std::printf("RESULT %s FAIL (the streams did not open)\n", name);
        return 1;
    }
    std::printf("   latency reported: capture %.1f ms, playback %.1f ms; room: loudspeaker FIFO %.1f ms, "
                "hidden %.1f ms, acoustic %.1f ms, true delay %.1f ms\n",
                r.captureLatencyMs, r.playbackLatencyMs, r.farWaitMs, r.hiddenMs, r.acousticMs, r.trueDelayMs);
    std::printf("   second  ERLE dB  paired %%  delay: library  true    error  drift ppm  pair moves\n");
    double worst = 1e9, sum = 0.0, pairedSum = 0.0, worstDelayError = 0.0;
    std::size_t counted = 0, pairedCounted = 0, delayCounted = 0;
    bool delayReported = false;
    for (std::size_t s = 0; s < r.perSecond.size(); ++s) {
        const qv::test::live_second& sec = r.perSecond[s];
        const double error = sec.measuredDelayMs - sec.trueDelayMs;
        std::printf("   %6zu  %s  %s    %s  %s  %s  %s  %s\n", s + 1, fmt_db(sec.erleDb).c_str(),
                    fmt_db(sec.pairedPct).c_str(), fmt_db(sec.measuredDelayMs).c_str(), fmt_db(sec.trueDelayMs).c_str(),
                    fmt_db(error).c_str(), fmt_db(sec.driftPpm).c_str(), fmt_db(sec.pairMoves).c_str());
        if (!std::isnan(sec.measuredDelayMs)) delayReported = true;
        if (s + 1 < kFromSecond) continue;  // seconds 1 and 2: the canceller converges
        if (!std::isnan(sec.erleDb)) {
            worst = std::min(worst, sec.erleDb);
            sum += sec.erleDb;
            ++counted;
        }
        if (!std::isnan(sec.pairedPct)) {
            pairedSum += sec.pairedPct;
            ++pairedCounted;
        }
        if (!std::isnan(error)) {
            worstDelayError = std::max(worstDelayError, std::abs(error));
            ++delayCounted;
        }
    }
    // Blocks paired from the second second on (the far end plays throughout the call).
    const double pairedPct = pairedCounted ? pairedSum / pairedCounted : std::nan("");
    const double meanDb = counted ? sum / counted : std::nan("");
    if (counted == 0) worst = std::nan("");
    const bool erleOk = counted > 0 && worst >= minDb;
    const bool pairedOk = pairedPct >= kMinPairedPct;
    const bool delayOk = delayReported && delayCounted > 0 && worstDelayError <= kMaxDelayErrorMs;
    const bool framesOk = r.sequenceGaps == 0 && r.stats.v_FarDropped + r.stats.v_NearDropped == 0;
    std::printf("   captured %zu samples, delivered %zu\n", r.captured, r.delivered);
    std::printf("   blocks paired %u, against silence %u, dropped far %u, near %u, refused %u; sequence gaps %u\n",
                r.stats.v_Paired, r.stats.v_Unpaired, r.stats.v_FarDropped, r.stats.v_NearDropped,
                r.stats.v_Errors, r.sequenceGaps);
    std::printf("   goal ERLE >= %.0f dB every second from second %zu: worst %s dB, mean %s dB  %s\n", minDb,
                kFromSecond, fmt_db(worst).c_str(), fmt_db(meanDb).c_str(), erleOk ? "PASS" : "FAIL");
    std::printf("   goal >= %.0f %% paired while the far end plays: %s %%  %s\n", kMinPairedPct,
                fmt_db(pairedPct).c_str(), pairedOk ? "PASS" : "FAIL");
    if (delayReported) {
        std::printf("   goal delay within %.0f ms of the room's: worst error %.1f ms  %s\n", kMaxDelayErrorMs,
                    worstDelayError, delayOk ? "PASS" : "FAIL");
    } else {
        std::printf("   goal delay within %.0f ms of the room's: n/a (the library reports no delay)  FAIL\n",
                    kMaxDelayErrorMs);
    }
    std::printf("   no frame lost or dropped: %s\n", framesOk ? "PASS" : "FAIL");
    const bool pass = erleOk && pairedOk && delayOk && framesOk;
    std::printf("RESULT %s erle_worst=%.1f erle_mean=%.1f paired=%.1f delay_error=%s true_delay=%.1f %s\n", name,
                worst, meanDb, pairedPct, delayReported ? fmt_db(worstDelayError).c_str() : "n/a", r.trueDelayMs,
                pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
