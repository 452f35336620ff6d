#pragma once

// One request through the transport as a service makes it, with everything it gave back:
// the result, the answer, the time taken and what it logged.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/globals.h"
#include "app/link/transport.h"
#include "test_engine_peer.h"

struct RequestRun {
    int rc = 0;
    long long ms = 0;
    std::vector<uint8_t> answer;  // kObdAnswerSize bytes
    std::size_t answer_len = 0;
    std::string out;  // what it printed on stdout
    std::string err;  // and on stderr
};

// Sends the request (hex bytes) in mode with the wait of kind; answer_len starts at
// len_before, so that a test can tell whether the transport set it. With source, the
// request is limited to source->only_from and source is filled with who answered.
inline RequestRun run_request(int mode, std::string_view request_hex, int kind,
                              std::size_t len_before = 0, Obd2Source* source = nullptr) {
    const auto request = hex_bytes(request_hex);
    RequestRun run;
    run.answer.assign(kObdAnswerSize, 0);
    run.answer_len = len_before;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.ms = elapsed_ms([&] {
        run.rc = source != nullptr
                     ? send_obd2_request_from(mode, *source, request.data(), request.size(),
                                              run.answer.data(), &run.answer_len, kind)
                     : send_obd2_request(mode, request.data(), request.size(), run.answer.data(),
                                         &run.answer_len, kind);
    });
    run.err = testing::internal::GetCapturedStderr();
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// Takes the 11-bit link entry's socket away while it lives, as when the interface is gone.
class WithoutSocket {
public:
    WithoutSocket() : saved_(can_cfg[0].sock) { can_cfg[0].sock = -1; }
    ~WithoutSocket() { can_cfg[0].sock = saved_; }
    WithoutSocket(const WithoutSocket&) = delete;
    WithoutSocket& operator=(const WithoutSocket&) = delete;

private:
    int saved_;
};
