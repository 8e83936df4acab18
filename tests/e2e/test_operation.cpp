// The operations log through the built server: a real HTTPS client for the routes,
// pymongo for what is stored and openpyxl for the exported workbook.
#include "api_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>

namespace nv::testsupport {
namespace {

using boost::json::array;
using boost::json::value;

// A zone with summer time, so the export must turn each time with its own offset.
ApiServer& ZonedApi() {
    // Built on the first call and then shared by every test of this suite, because starting a
    // server for each test would be slow.
    static ApiServer api({"TZ=Europe/Berlin"});
    return api;
}

// Whole seconds, the unit of an entry's "time", so the two can be compared directly.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The second argument depends on the command: the database port for "clear" and "stored", a file
// path for "workbook".
value peek(const std::string& command, const std::string& arg) { return RunPeek("operation_peek.py", {command, arg}); }

std::string dbPort() { return std::to_string(SharedFerretDb().Port()); }
array stored() { return peek("stored", dbPort()).as_array(); }

// The result points into `docs`, so the array must outlive it. An oid that is not stored gives
// nullptr.
const value* storedEntry(const array& docs, const std::string& oid) {
    for (const auto& d : docs)
        if (d.at("oid") == oid.c_str()) return &d;
    return nullptr;
}

// Boost.JSON keeps the keys in the order they were read, so comparing this list checks the order
// of the fields as well as their names.
std::vector<std::string> keysOf(const value& v) {
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

// Each stored entry must show exactly these keys in this order. A field that was not given appears
// as null, not as a missing key.
const std::vector<std::string> kStoredKeys{"oid", "time", "location", "operator", "attendant", "fault", "action", "solve"};

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class OperationApi : public ::testing::Test {
protected:
    // One login serves the whole suite, while SetUp empties the log before each test.
    static void SetUpTestSuite() { token_ = ZonedApi().Login("admin", kAdminPassword); }
    void SetUp() override { peek("clear", dbPort()); }

    // The default token is read at each call, so it is the one the login stored. An explicit empty
    // string is passed on as it is, which the token test relies on.
    static HttpReply call(const std::string& path, const std::string& body, const std::string& token = token_) {
        return ZonedApi().Post("/api" + path, body, token);
    }
    // Refusals also come with HTTP 200 and tell the error in the body's status, so this holds for
    // bad bodies too. The export route answers errors differently and is tested through call().
    static value post(const std::string& path, const std::string& body) {
        auto reply = call(path, body);
        EXPECT_EQ(reply.status, 200) << path;
        return ParseJson(reply.body);
    }
    static std::string add(const std::string& body) {
        auto v = post("/operation/new", body);
        EXPECT_EQ(v.at("status"), 0) << v;
        return std::string(v.at("data").at("oid").as_string());
    }
    // Entry i at time 1000 + i; operators bob and ann in turn; locations absent, "" and "R1" in turn.
    static std::vector<std::string> seed(int n) {
        // Taken with i % 3, so of 25 entries the eight with i = 1, 4, ... 22 have the empty
        // location. Even entries belong to bob and odd ones to ann.
        const char* kLocations[] = {nullptr, R"("")", R"("R1")"};
        std::vector<std::string> oids;
        for (int i = 0; i < n; ++i) {
            std::string body = R"({"time":)" + std::to_string(1000 + i) + R"(,"operator":")" + (i % 2 ? "ann" : "bob") +
                               R"(","attendant":"duty","action":"restart")";
            // A null pointer leaves the key out of the body, which is not the same as sending an
            // empty location.
            if (const char* loc = kLocations[i % 3]) body += std::string(R"(,"location":)") + loc;
            // The oids are kept in creation order, so oids[i] belongs to the entry at time 1000 +
            // i.
            oids.push_back(add(body + "}"));
        }
        return oids;
    }

    static inline std::string token_;
};

// A null page becomes nullopt and an empty array an empty vector, so a check can tell the two
// replies apart.
std::optional<std::vector<std::int64_t>> pageTimes(const value& reply) {
    const auto& page = reply.at("data").at("operation");
    if (page.is_null()) return std::nullopt;
    std::vector<std::int64_t> times;
    for (const auto& e : page.as_array()) times.push_back(e.at("time").as_int64());
    return times;
}

// Both ends are included and the newest comes first, as the list route sorts. timesDown(1022,
// 1001, 3) gives the eight times 1022, 1019, ... 1001.
std::vector<std::int64_t> timesDown(std::int64_t from, std::int64_t to, std::int64_t step = 1) {
    std::vector<std::int64_t> out;
    for (auto t = from; t >= to; t -= step) out.push_back(t);
    return out;
}

// Holds references to locals of the loop in EdgeCases, so a check may use it during its call but
// must not keep it.
struct Seen {
    const value& reply;
    const std::vector<std::string>& oids;  // of the seeded entries
    const array& before;
    const array& after;
};
using Check = std::function<void(const Seen&)>;

Check page(std::int64_t count, std::optional<std::vector<std::int64_t>> times) {
    // Captures by copy, because the check runs long after the arguments of page() are gone.
    return [=](const Seen& s) {
        EXPECT_EQ(s.reply.at("status"), 0) << s.reply;
        EXPECT_EQ(s.reply.at("data").at("count"), count);
        // Compares the optionals as a whole: nullopt demands a null page, not an empty array.
        EXPECT_EQ(pageTimes(s.reply), times);
    };
}

// The exact reply, and nothing changed.
Check answers(const std::string& body) {
    return [=](const Seen& s) {
        EXPECT_EQ(s.reply, ParseJson(body));
        EXPECT_EQ(s.after, s.before);
    };
}

// Checks the number of entries left and, if `gone` is given, that the seeded entry with that index
// is no longer stored. The case that deletes entry 0 and an unknown oid seeds 3, so 2 must be
// left: the unknown oid is passed over without an error.
Check answersAndKeeps(const std::string& body, std::size_t left, std::optional<int> gone = std::nullopt) {
    return [=](const Seen& s) {
        EXPECT_EQ(s.reply, ParseJson(body));
        EXPECT_EQ(s.after.size(), left);
        if (gone) {
            EXPECT_EQ(storedEntry(s.after, s.oids[*gone]), nullptr);
        }
    };
}

const char* kOk = R"({"status":0,"msg":"","data":null})";

struct EdgeCase {
    const char* name;
    int seeded;
    const char* path;
    std::string body;  // "{oid0}" stands for the oid of seeded entry 0
    Check check;
};

TEST_F(OperationApi, EdgeCases) {
    // Taken before any request, so a time the server fills in must lie between this and a later
    // now().
    const std::int64_t start = now();
    // With 25 entries, page 3 of 10 skips 20 and leaves times 1004 to 1000. Page 4 lies past the
    // end and is null, though the count stays 25. Page and limit 0 return everything, negative
    // ones a null page. For ann between 1005 and 1014 the odd times 1005 to 1013 match, which
    // makes 5, and a limit of 3 shows the newest three. An empty location is a filter of its own,
    // a null one is no filter.
    const EdgeCase kCases[] = {
        {"empty collection", 0, "/operation/list", R"({"page":1,"limit":10})",
         answers(R"({"status":0,"msg":"","data":{"count":0,"operation":null}})")},
        {"page 3 of 10", 25, "/operation/list", R"({"page":3,"limit":10})", page(25, timesDown(1004, 1000))},
        {"page 4 of 10", 25, "/operation/list", R"({"page":4,"limit":10})", page(25, std::nullopt)},
        {"page and limit 0", 25, "/operation/list", R"({"page":0,"limit":0})", page(25, timesDown(1024, 1000))},
        {"an operator with a time range", 25, "/operation/list",
         R"({"page":1,"limit":3,"operator":"ann","time0":1005,"time1":1014})",
         page(5, std::vector<std::int64_t>{1013, 1011, 1009})},
        {"a given empty location", 25, "/operation/list", R"({"location":""})", page(8, timesDown(1022, 1001, 3))},
        {"an absent location", 25, "/operation/list", R"({"location":null,"page":1,"limit":2})",
         page(25, std::vector<std::int64_t>{1024, 1023})},
        {"negative page and limit", 25, "/operation/list", R"({"page":-1,"limit":-10})", page(25, std::nullopt)},
        {"create without a time", 0, "/operation/new", R"({"location":"A101","operator":"ann","solve":true})",
         [&](const Seen& s) {
             const auto& data = s.reply.at("data");
             // The reply holds just the fields that were sent, plus the oid and the time the
             // server added. The stored entry below has the others as null.
             EXPECT_EQ(keysOf(data), (std::vector<std::string>{"oid", "time", "location", "operator", "solve"}));
             const std::string oid(data.at("oid").as_string());
             EXPECT_TRUE(std::regex_match(oid, std::regex("[0-9a-f]{24}"))) << oid;
             EXPECT_GE(data.at("time").as_int64(), start);
             EXPECT_LE(data.at("time").as_int64(), now());
             ASSERT_EQ(s.after.size(), 1u);
             const auto& doc = s.after[0];
             EXPECT_EQ(doc.at("oid"), data.at("oid"));
             EXPECT_EQ(doc.at("time"), data.at("time"));
             EXPECT_EQ(doc.at("location"), "A101");
             for (const char* absent : {"attendant", "fault", "action"}) EXPECT_TRUE(doc.at(absent).is_null()) << absent;
             EXPECT_EQ(doc.at("solve"), true);
         }},
        {"create with an oid of its own", 0, "/operation/new", R"({"oid":"0123456789abcdef01234567","time":77})",
         [](const Seen& s) {
             const auto& oid = s.reply.at("data").at("oid");
             // An oid sent by the client is replaced with a new one, while the time it sent, 77,
             // is kept.
             EXPECT_NE(oid, "0123456789abcdef01234567");
             EXPECT_TRUE(std::regex_match(std::string(oid.as_string()), std::regex("[0-9a-f]{24}"))) << oid;
             ASSERT_EQ(s.after.size(), 1u);
             EXPECT_EQ(s.after[0].at("oid"), oid);
             EXPECT_EQ(s.after[0].at("time"), 77);
         }},
        {"a fault outside the five", 0, "/operation/new", R"({"fault":"漏水","time":5})",
         [](const Seen& s) {
             EXPECT_EQ(s.reply.at("data").at("fault"), "漏水");
             // This request runs inside the check, while the new entry is still there: the next
             // case clears the log before it seeds.
             auto listed = post("/operation/list", R"({"fault":"漏水"})");
             EXPECT_EQ(listed.at("data").at("count"), 1);
             EXPECT_EQ(listed.at("data").at("operation").at(0).at("fault"), "漏水");
         }},
        {"update keeping the time and nulling an absent action", 2, "/operation/update",
         R"({"oid":"{oid0}","time":5,"location":"R9","solve":true})",
         [](const Seen& s) {
             EXPECT_EQ(s.reply, ParseJson(kOk));
             const value* doc = storedEntry(s.after, s.oids[0]);
             ASSERT_TRUE(doc);
             // The body sent time 5, but an update leaves the time of creation alone. Fields the
             // body leaves out are overwritten with null, so a client has to send the whole entry
             // each time.
             EXPECT_EQ(doc->at("time"), 1000);
             EXPECT_EQ(doc->at("location"), "R9");
             EXPECT_EQ(doc->at("solve"), true);
             for (const char* gone : {"operator", "attendant", "fault", "action"})
                 EXPECT_TRUE(doc->at(gone).is_null()) << gone;
             // The neighbour must come through the update without any change.
             EXPECT_EQ(*storedEntry(s.after, s.oids[1]), *storedEntry(s.before, s.oids[1]));
         }},
        {"update of an unknown oid", 2, "/operation/update", R"({"oid":"0123456789abcdef01234567","action":"x"})",
         answers(R"({"status":1,"msg":"mongo: no documents in result","data":null})")},
        {"delete with \"oids\" in lower case", 3, "/operation/delete", R"({"oids":["{oid0}","0123456789abcdef01234567"]})",
         answersAndKeeps(kOk, 2, 0)},
        {"delete with a null list", 3, "/operation/delete", R"({"OIDS":null})",
         answers(R"({"status":1,"msg":"$in needs an array","data":null})")},
        {"delete without a list", 3, "/operation/delete", R"({})",
         answers(R"({"status":1,"msg":"$in needs an array","data":null})")},
        {"delete with an empty list", 3, "/operation/delete", R"({"OIDS":[]})", answersAndKeeps(kOk, 3)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each case has to clear the log itself.
        peek("clear", dbPort());
        const auto oids = seed(c.seeded);
        // Read after seeding, so a difference to `after` can come only from the request under
        // test.
        const array before = stored();
        // Cases without seeded entries have no placeholder in their body, so the empty replacement
        // is never used.
        const value reply = post(c.path, replaceAll(c.body, "{oid0}", oids.empty() ? "" : oids[0]));
        const array after = stored();
        c.check(Seen{reply, oids, before, after});
        // Whatever the request did, no entry may end up with a key missing, added or out of order.
        for (const auto& doc : after) EXPECT_EQ(keysOf(doc), kStoredKeys) << doc;
    }
}

TEST_F(OperationApi, BadBodiesChangeAndRevealNothing) {
    // The update and delete bodies below name a real entry, so a body taken by mistake would show
    // as a change in the store.
    const auto oids = seed(3);
    const array before = stored();
    struct Case {
        const char* path;
        std::string body;
    };
    // Most bodies put an object, such as a query operator, or another wrong type where a plain
    // value belongs. One is not JSON at all. Each must fail while the body is decoded, before it
    // can become part of a query.
    const Case kCases[] = {
        {"/operation/list", R"({"operator":{"$ne":""}})"},
        {"/operation/list", R"({"location":{"$exists":true},"page":0,"limit":0})"},
        {"/operation/list", R"({"time0":{"$gt":0}})"},
        {"/operation/list", R"({"page":"1"})"},
        {"/operation/new", R"({"time":"yesterday","location":"x"})"},
        {"/operation/new", R"({"location":{"$ne":""}})"},
        {"/operation/new", R"({"solve":"yes"})"},
        {"/operation/new", "{bad"},
        {"/operation/update", R"({"oid":{"$ne":""},"action":"wiped"})"},
        {"/operation/update", R"({"oid":")" + oids[0] + R"(","action":["wiped"]})"},
        {"/operation/delete", R"({"OIDS":{"$ne":""}})"},
        {"/operation/delete", R"({"OIDS":[{"$ne":""}]})"},
        {"/operation/delete", R"({"OIDS":")" + oids[0] + R"("})"},
    };
    for (const auto& c : kCases) {
        // The inner parentheses are needed: without them two character pointers would be added,
        // which does not compile.
        SCOPED_TRACE(c.path + (" " + c.body));
        auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.at("status"), 1);
        EXPECT_FALSE(reply.at("msg").as_string().empty());
        EXPECT_TRUE(reply.at("data").is_null());
    }
    // The loop asks for some message. Here the exact text is fixed for one body: it names the
    // field and the types, but not the value sent.
    EXPECT_EQ(post("/operation/list", R"({"operator":{"$ne":""}})").at("msg"),
              "json: cannot unmarshal object into field operator of type string");
    EXPECT_EQ(stored(), before);
}

TEST_F(OperationApi, ExportHoldsThePageInLocalTime) {
    // The three times need different offsets. 1704095100 is 07:45 UTC in January and shows as
    // 08:45, 1693547100 is 05:45 UTC in September and shows as 07:45 with summer time. A single
    // fixed offset would get one of them wrong.
    add(R"({"time":1704095100,"location":"礼堂","operator":"ann","attendant":"bob","fault":"网络故障",)"
        R"("action":"换网线","solve":true})");
    add(R"({"time":1693547100,"operator":"ann","fault":"其他故障","action":"重启","solve":false})");
    add(R"({"time":1000,"operator":"carl","action":"x"})");

    const value header = ParseJson(R"(["时间","地点","运维员","出勤员","故障类型","处理方法","是否解决"])");
    struct Case {
        const char* body;
        std::string rows;  // after the header
    };
    // A field that was not given is an empty cell, and a missing "solve" is shown like false. A
    // page past the end still gives a workbook, with the header row alone.
    const Case kCases[] = {
        {R"({"page":1,"limit":2})", R"([["2024-01-01 08:45:00","礼堂","ann","bob","网络故障","换网线","是"],)"
                                    R"(["2023-09-01 07:45:00",null,"ann",null,"其他故障","重启","否"]])"},
        {R"({"operator":"carl"})", R"([["1970-01-01 01:16:40",null,"carl",null,null,"x","否"]])"},
        {R"({"page":9,"limit":2})", "[]"},
    };
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto reply = call("/operation/export", c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.Header("content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
        EXPECT_EQ(reply.Header("content-disposition"), "attachment; filename=operations.xlsx");
        // Written as a file because the helper opens the workbook by path. Each case overwrites
        // the one before.
        WriteFile(dir.Path() + "/operations.xlsx", reply.body);
        auto book = peek("workbook", dir.Path() + "/operations.xlsx");
        EXPECT_EQ(book.at("sheets"), ParseJson(R"(["Sheet1"])"));
        // Just the string cell type is expected, so the times are stored as text and not as
        // spreadsheet dates.
        EXPECT_EQ(book.at("types"), ParseJson(R"(["s"])"));
        const auto& rows = book.at("rows").as_array();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], header);
        // The assertion above guarantees a header row, so starting one past the beginning is valid
        // and gives an empty range for a header alone.
        EXPECT_EQ(array(rows.begin() + 1, rows.end()), ParseJson(c.rows));
    }

    // A refused export answers 406 with the bare message as its body, and without the headers that
    // would make a client save it as a workbook.
    for (const char* bad : {R"({"operator":{"$ne":""}})", "{bad"}) {
        SCOPED_TRACE(bad);
        auto reply = call("/operation/export", bad);
        EXPECT_EQ(reply.status, 406);
        EXPECT_FALSE(reply.body.empty());
        EXPECT_EQ(reply.Header("content-disposition"), "");
        EXPECT_EQ(reply.Header("content-type").find("spreadsheetml"), std::string::npos);
    }
    EXPECT_EQ(call("/operation/export", R"({"operator":{"$ne":""}})").body,
              "json: cannot unmarshal object into field operator of type string");
}

TEST_F(OperationApi, EveryRouteNeedsAValidToken) {
    // The update and delete routes below aim at a real entry, so a request let through would be
    // seen in the store.
    const auto oids = seed(2);
    const array before = stored();
    struct Route {
        const char* method;
        const char* path;
        std::string body;
    };
    const Route kRoutes[] = {
        {"GET", "/operation/fault/list", ""},
        {"POST", "/operation/new", R"({"location":"x"})"},
        {"POST", "/operation/list", R"({"page":0,"limit":0})"},
        {"POST", "/operation/update", R"({"oid":")" + oids[0] + R"(","action":"wiped"})"},
        {"POST", "/operation/delete", R"({"OIDS":[")" + oids[0] + R"("]})"},
        {"POST", "/operation/export", R"({"page":0,"limit":0})"},
    };
    // No token, text that is not a token, and a well-formed one signed with another key. The last
    // is valid from 0 and expires far in the future, so its signature is the reason left to refuse
    // it.
    const std::pair<std::string, std::string> kTokens[] = {
        {"", R"({"status":1,"msg":"请求未携带token，无权限访问"})"},
        {"garbage", R"({"status":1,"msg":"that's not even a token"})"},
        {SignToken(R"({"exp":9999999999,"jti":"admin","iss":"norvale","nbf":0,"sub":"x"})", "another-key"),
         R"({"status":1,"msg":"couldn't handle this token"})"},
    };
    for (const auto& r : kRoutes) {
        for (const auto& [token, answer] : kTokens) {
            SCOPED_TRACE(std::string(r.path) + " with token '" + token + "'");
            // call() puts "/api" in front of the path itself, but the GET goes to the server
            // directly and must add it.
            auto reply = std::string(r.method) == "GET" ? ZonedApi().Get(std::string("/api") + r.path, token)
                                                        : call(r.path, r.body, token);
            EXPECT_EQ(reply.status, 200);
            // Compared as raw text, so the order of the keys counts and there must be no "data"
            // key.
            EXPECT_EQ(reply.body, answer);
        }
    }
    EXPECT_EQ(stored(), before);
    // The same server answers a valid token, so the refusals above are due to the tokens. The
    // order of the five names is fixed as well.
    EXPECT_EQ(ZonedApi().Get("/api/operation/fault/list", token_).body,
              R"({"status":0,"msg":"","data":["网络故障","显示故障","电脑故障","中控故障","其他故障"]})");
}

}  // namespace
}  // namespace nv::testsupport
