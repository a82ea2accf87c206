#pragma once

#include <filesystem>
#include <string>

#include "application.h"
#include "fuzz_support.h"
#include "http_server.h"

// One service per harness process, without cameras or sockets: requests go through
// HttpServer::dispatch. Its files live in the harness's scratch directory.
struct InProcessService {
    explicit InProcessService(const char* name) : root(fuzzScratchDirectory(name)) {}

    std::filesystem::path root;
    Application application{320, 240, 15, {"", "", ""}, (root / "data").string()};
    HttpServer server{application, "127.0.0.1", 0, makeWebRoot()};

    std::string makeWebRoot() const {
        std::filesystem::create_directories(root / "web");
        return (root / "web").string();
    }
};
