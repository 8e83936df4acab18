#pragma once
// Real servers for tests, on 127.0.0.1 and free ports: FerretDB (MongoDB wire
// protocol, SQLite backend) and mosquitto. Each waits until it answers.
#include "process.hpp"

#include <memory>
#include <string>

namespace nv::testsupport {

class FerretDb {
public:
    FerretDb();  // starts at once
    ~FerretDb();
    int Port() const { return port_; }
    std::string Uri() const;
    void Stop();
    void Start();  // same port, same data
    // Keeps the process (and its open connections) but stops it answering: SIGSTOP, SIGCONT.
    void Freeze();
    void Thaw();
    bool Running() { return proc_.Running(); }

private:
    TempDir dir_;
    int port_;
    Process proc_;
};

class Mosquitto {
public:
    explicit Mosquitto(const std::string& extraConf = "");
    int Port() const { return port_; }
    const std::string& Dir() const { return dir_.Path(); }
    void Stop();
    void Start();

private:
    TempDir dir_;
    int port_;
    std::string conf_;
    Process proc_;
};

// One FerretDB for the whole test binary, started on first use.
FerretDb& SharedFerretDb();
// Points the server's configuration at the shared FerretDB (writes NV_ROOT/etc/nvserver.conf
// in a folder of the test binary's own) and connects the storage package once.
void ConnectSharedDb();

}  // namespace nv::testsupport
