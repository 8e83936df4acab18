#pragma once
// Stands in for an MS SQL Server on 127.0.0.1: a TDS listener that records what each
// client's login packet carries. How it goes on from there is its mode.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv::testsupport {

class TdsFake {
public:
    struct Login {
        std::string user, password, database;  // UTF-8, as the client sent them
    };

    enum class Mode {
        Refuse,  // closes the connection after the login
        Silent,  // never answers at all
        Stall,   // logs the client in and answers each request, until one holds the text
                 // "SELECT": that one, and the cancel after it, it never answers
    };

    // Listens at once on a free port.
    explicit TdsFake(Mode mode = Mode::Refuse);
    ~TdsFake();
    TdsFake(const TdsFake&) = delete;
    TdsFake& operator=(const TdsFake&) = delete;

    int Port() const;
    // The next login that arrives, waiting up to `timeout`.
    std::optional<Login> NextLogin(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // How many connections were accepted so far.
    int Connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace nv::testsupport
