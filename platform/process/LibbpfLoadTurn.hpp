#pragma once

// libbpf says why a load failed only through its print callback, which is global to the process:
// every kernel program's load takes its turn under one lock, with the callback keeping libbpf's
// last warning for the failure text, and the callback before it put back when the turn ends.

#include <bpf/libbpf.h>

#include <mutex>
#include <string>

namespace corvagate::platform {

class LibbpfLoadTurn {
public:
    LibbpfLoadTurn();
    ~LibbpfLoadTurn();
    LibbpfLoadTurn(const LibbpfLoadTurn&) = delete;
    LibbpfLoadTurn& operator=(const LibbpfLoadTurn&) = delete;

    // `why`, then the text of `error` (an errno value; none for 0), then libbpf's last warning.
    std::string failure(std::string why, int error) const;

private:
    std::unique_lock<std::mutex> lock_;
    libbpf_print_fn_t previous_;
};

}  // namespace corvagate::platform
