// The HTTPS stand-in of the desktop tests (fixtures/https_standin.py) on 127.0.0.1 with a fresh
// self-signed certificate for 127.0.0.1; the certificate file is the client's trust store.
#pragma once

#include "platform/process.hpp"
#include "test_util.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace quill::desktop::testing {

struct HttpsStandin {
  TempDir dir;
  // Built from dir, so dir has to stay declared above it. The same order lets the folder outlive
  // the server, which the destructor ends before the members go.
  std::filesystem::path cert = dir.path / "cert.pem";
  std::unique_ptr<platform::ChildProcess> child;
  int port = 0;

  HttpsStandin() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      (dir.path / "key.pem").string() + "' -out '" + cert.string() +
                      "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    platform::SpawnRequest req;
    req.program = "/usr/bin/python3";
    req.args = {QUILL_DESKTOP_FIXTURES "/https_standin.py", cert.string(),
                (dir.path / "key.pem").string(), dir.path.string()};
    auto spawned = platform::spawn_process(req);
    EXPECT_TRUE(spawned);
    // Without a process the port stays 0 and child stays null, which the destructor checks for.
    if (!spawned) return;
    child = std::move(*spawned);
    int out = child->take_stdout();
    std::string line;
    // Reads up to the first newline, so the constructor waits until the script has printed its
    // port. A line "41873" gives port 41873; output that ends early leaves an empty line, which
    // atoi turns into 0.
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    port = std::atoi(line.c_str());
    EXPECT_GT(port, 0);
  }
  ~HttpsStandin() {
    if (child) {
      (void)child->kill();
      (void)child->wait();
    }
  }
  std::string base(std::string_view mode) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + std::string(mode);
  }
};

} // namespace quill::desktop::testing
