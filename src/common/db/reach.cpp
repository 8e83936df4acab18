// Storage deadlines, the pool's permits and the unreachable database. While the
// last contact failed, calls fail at once with its error rather than each waiting
// out its deadline; a checker thread tries a fresh connection once a second and
// lets calls through again as soon as one answers.
#include "common/db/db.hpp"
#include "common/db/handles.hpp"
#include "common/db/reach_internal.hpp"
#include "common/utils/logger.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

namespace nv::common::db {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long one check may take, and how often checks start.
constexpr std::chrono::milliseconds kCheckTimeout{1000};
constexpr std::chrono::milliseconds kCheckInterval{1000};

// The server's code for an operation that ran past its maxTimeMS.
constexpr std::uint32_t kMaxTimeExpired = 50;
// The driver's waits end by the call's deadline give or take its millisecond rounding;
// a failure this close to the deadline is the deadline's.
constexpr std::chrono::milliseconds kDeadlineSlack{20};

bool isContactFailure(const bson_error_t& err) {
    return err.domain == MONGOC_ERROR_STREAM || err.domain == MONGOC_ERROR_SERVER_SELECTION;
}

// A fresh client each time: a client that failed to reach a server avoids it for a
// while afterwards, which would hide its return.
bool check(const std::string& host, int port) {
    const auto address =
        MongoUri(host, port, {.select = kCheckTimeout, .connect = kCheckTimeout, .socket = kCheckTimeout});
    bson_error_t err;
    UriPtr uri(mongoc_uri_new_with_error(address.c_str(), &err));
    if (!uri) return false;
    Client client(mongoc_client_new_from_uri_with_error(uri.get(), &err));
    if (!client.get()) return false;
    mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
    bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
    const bool ok = mongoc_client_command_simple(client.get(), "admin", cmd, nullptr, nullptr, &err);
    bson_destroy(cmd);
    return ok;
}

class Reachability {
public:
    void Contact() {
        if (!down_.load(std::memory_order_relaxed)) return;
        {
            std::scoped_lock lk(mu_);
            if (!down_.exchange(false)) return;
        }
        utils::StdLog("mongo: the database answers again");
    }

    void Failure(std::string text) {
        {
            std::scoped_lock lk(mu_);
            lastError_ = std::move(text);
            if (down_.exchange(true)) return;
            if (!checker_.joinable()) checker_ = std::thread([this] { checkWhileDown(); });
        }
        utils::StdLog("mongo: the database is unreachable: " + lastError());
        wake_.notify_one();
    }

    std::optional<Error> Down() const {
        if (!down_.load(std::memory_order_acquire)) return std::nullopt;
        return Error(lastError());
    }

    void SetAddress(std::string host, int port) {
        std::scoped_lock lk(mu_);
        host_ = std::move(host);
        port_ = port;
    }

private:
    std::string lastError() const {
        std::scoped_lock lk(mu_);
        return lastError_;
    }

    // Lives as long as the process.
    [[noreturn]] void checkWhileDown() {
        for (;;) {
            std::string host;
            int port = 0;
            {
                std::unique_lock lk(mu_);
                wake_.wait(lk, [this] { return down_.load(); });
                host = host_;
                port = port_;
            }
            const auto started = Clock::now();
            if (check(host, port)) Contact();
            else std::this_thread::sleep_until(started + kCheckInterval);
        }
    }

    std::atomic<bool> down_{false};
    mutable std::mutex mu_;  // guards the fields below
    std::condition_variable wake_;
    std::string lastError_;
    std::string host_;
    int port_ = 0;
    std::thread checker_;
};

// Never destroyed: the checker thread uses it until the process ends.
Reachability& reach() {
    static auto* r = new Reachability;
    return *r;
}

std::counting_semaphore<maxConnectPoll>& permits() {
    static std::counting_semaphore<maxConnectPoll> sem(maxConnectPoll);
    return sem;
}

}  // namespace

void NoteContact() { reach().Contact(); }

std::unexpected<Error> CallFailed(const bson_error_t& err, Deadline deadline) {
    if (isContactFailure(err)) {
        if (Clock::now() + kDeadlineSlack >= deadline) return Fail(kErrDeadlineExceeded);
        reach().Failure(err.message);
        return Fail(err.message);
    }
    reach().Contact();
    if (err.domain == MONGOC_ERROR_SERVER && err.code == kMaxTimeExpired) return Fail(kErrDeadlineExceeded);
    return Fail(err.message);
}

std::optional<Error> Unreachable() { return reach().Down(); }
void SetCheckAddress(std::string host, int port) { reach().SetAddress(std::move(host), port); }

bool TakePermit(Deadline deadline) { return permits().try_acquire_until(deadline); }
void GivePermit() { permits().release(); }

}  // namespace detail
}  // namespace nv::common::db
