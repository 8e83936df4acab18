// The HTTP routes called in-process: uploads of real files made by ffmpeg and probed by
// the real ffprobe, downloads, new folders and the body rules of delete, move and rename.
#include "fixture.hpp"

#include "common/json/json.hpp"
#include "common/websrv/context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace nv::system::media::testing {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
namespace json = common::json;
namespace websrv = common::websrv;

// Sound files made once per run, and an ffprobe in NV_CMD_DIR that logs its arguments
// before it runs the real one.
struct Sounds {
    testsupport::TempDir dir;
    // These hold the bytes of the files, not paths, so tests can upload them and compare them with
    // what was stored.
    std::string mono, stereo, mp2, wav, id3wav, playlist, id3playlist;
    int listenFd = -1;

    std::string make(const std::string& name, const std::vector<std::string>& opts) {
        return testsupport::MakeTone(dir.Path() + "/" + name, opts);
    }

    Sounds() {
        mono = make("mono.mp3", {"-ac", "1", "-b:a", "64k", "-metadata", "title=T", "-metadata", "artist=A",
                                 "-metadata", "track=3/12"});
        stereo = make("stereo.mp3", {"-ac", "2", "-b:a", "128k", "-metadata", "album=Al", "-metadata", "genre=G",
                                     "-metadata", "track=5"});
        mp2 = make("x.mp2", {"-ac", "2", "-c:a", "mp2", "-f", "mp2"});
        wav = make("x.wav", {"-f", "wav"});
        // The length is given because the text holds zero bytes. It is a tag header of 3 + 1 + 6 =
        // 10 bytes with a size of zero, so what follows it starts right after.
        const std::string emptyId3("ID3\x04\0\0\0\0\0\0", 10);
        // Starts like an MP3 with a tag, so the first bytes don't give it away and ffprobe has to.
        id3wav = emptyId3 + wav;

        // Something listening where the playlists point, to see whether anybody comes.
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The port stays 0, which lets the kernel pick a free one.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listenFd, 4);
        // Reads back the port that the kernel chose, for the address in the playlists.
        socklen_t len = sizeof addr;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.mp3\n";
        playlist = "#EXTM3U\n" + url;
        // The tag carries this playlist past the look at the first bytes and on to ffprobe. There
        // the address must still not be fetched, which SomebodyCame checks.
        id3playlist = emptyId3 + "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1,\n" + url +
                      "#EXT-X-ENDLIST\n";

        const std::string stub = dir.Path() + "/ffprobe";
        // Logs the arguments joined into one line, then hands them on unchanged. The real ffprobe
        // is found through PATH, and the stub's own directory is given in NV_CMD_DIR alone, so the
        // stub doesn't call itself.
        WriteFile(stub, "#!/bin/sh\necho \"$*\" >> " + probeLog() + "\nexec ffprobe \"$@\"\n");
        ::chmod(stub.c_str(), 0755);
        ::setenv("NV_CMD_DIR", dir.Path().c_str(), 1);
    }
    ~Sounds() { ::close(listenFd); }

    std::string probeLog() const { return dir.Path() + "/probe.log"; }
    // Reads and clears the log, so each call tells what ran since the one before. No file means
    // that ffprobe didn't run, and gives an empty string.
    std::string TakeProbeLog() const {
        std::string log = std::filesystem::exists(probeLog()) ? ReadFile(probeLog()) : "";
        std::filesystem::remove(probeLog());
        return log;
    }
    bool SomebodyCame() const {
        // A listening socket turns readable when a connection waits. Nobody accepts here, so a
        // visitor also shows in later checks; the zero timeout looks without waiting.
        pollfd p{listenFd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

Sounds& sounds() {
    // Built on first use and kept to the end of the process, so ffmpeg makes the files once for
    // all tests.
    static Sounds s;
    return s;
}

struct Part {
    std::string field, filename, data;
};

// Each part is labelled audio/mpeg whatever it holds, so a refusal of the wav or the playlist has
// to come from the name or the content.
websrv::Context uploadRequest(const std::string& alias, const std::optional<std::string>& folder,
                              const std::vector<Part>& parts,
                              const std::string& contentType = "multipart/form-data; boundary=XyZzY") {
    std::string body;
    for (const auto& p : parts)
        body += "--XyZzY\r\nContent-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" + p.filename +
                "\"\r\nContent-Type: audio/mpeg\r\n\r\n" + p.data + "\r\n";
    body += "--XyZzY--\r\n";
    websrv::Request req;
    req.Method = "POST";
    req.Path = "/api/media/file/upload";
    req.Body = body;
    // No folder leaves out the query altogether, while an empty one sends an id parameter without
    // a value; the refusal table has both cases.
    if (folder) req.RawQuery = "id=" + *folder;
    req.Header.emplace("Content-Type", contentType);
    websrv::Context c(std::move(req));
    c.Set("alias", alias);
    return c;
}

// The tests call the handlers directly, so the path doesn't choose one, and some tests pass a
// made-up path.
websrv::Context jsonRequest(const std::string& alias, const std::string& path, const std::string& body,
                            const std::string& query = "") {
    websrv::Request req;
    // An empty body makes the request a GET, so a POST without a body can't be built here.
    req.Method = body.empty() ? "GET" : "POST";
    req.Path = path;
    req.RawQuery = query;
    req.Body = body;
    websrv::Context c(std::move(req));
    c.Set("alias", alias);
    return c;
}

json::Value replyOf(websrv::Context& c) {
    EXPECT_EQ(c.Rep().Status, 200);
    auto v = json::Parse(c.Rep().Body);
    EXPECT_TRUE(v) << c.Rep().Body;
    return v ? *v : json::Value{};
}

// "" on success, else the reply's message.
std::string msgOf(websrv::Context& c) {
    auto v = replyOf(c);
    // Not the empty string, so a reply that didn't parse can't pass for a success.
    if (!v.is_object()) return "<no reply>";
    const auto& o = v.as_object();
    // Success takes both status 0 and an empty message. Status 0 with a message falls through to
    // the check for status 1 and fails the test.
    if (o.at("status").as_int64() == 0 && o.at("msg").as_string().empty()) return "";
    EXPECT_EQ(o.at("status").as_int64(), 1);
    return std::string(o.at("msg").as_string());
}

std::vector<std::string> filesInMediaDir() {
    std::vector<std::string> out;
    // The iterator also yields names that start with a dot, so a temporary file left behind is
    // counted.
    for (const auto& e : std::filesystem::directory_iterator(mediaDir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class Api : public Library {
protected:
    static void SetUpTestSuite() {
        // This function hides the one of the base class, so the database and the folder are set up
        // by calling that one here.
        Library::SetUpTestSuite();
        // Makes the sounds and sets NV_CMD_DIR before the first handler runs.
        sounds();
    }
    void SetUp() override {
        Library::SetUp();
        // Drops what earlier uploads logged, so the log speaks for the current test alone.
        sounds().TakeProbeLog();
    }
    // The audio items that an upload added, by name.
    std::map<std::string, MediaT> added() const {
        // The fixture's own items have urls that start with stored-, and this leaves them out.
        auto all = coll().Find<MediaT>(common::db::D{{"url", common::db::D{{"$not", common::db::D{{"$regex", "^stored-"}}}}},
                                                     {"type", kTypeAudio}});
        EXPECT_TRUE(all) << all.error().msg;
        std::map<std::string, MediaT> out;
        // Keyed by the shown name, so two uploads of the same name in one test would look like
        // one.
        for (auto& m : *all) out[m.Name] = m;
        return out;
    }
};

TEST_F(Api, UploadStoresProbedItems) {
    const auto before = std::chrono::system_clock::now();
    auto c = uploadRequest("bob", id("B1"), {{"file", "一.mp3", sounds().mono}, {"file", "two.mp3", sounds().stereo},
                                             {"file", "layer2.mp3", sounds().mp2}});
    uploadHandler(c);
    ASSERT_EQ(msgOf(c), "");

    auto items = added();
    ASSERT_EQ(items.size(), 3u);
    const auto& mono = items.at("一.mp3");
    EXPECT_EQ(mono.Pid, id("B1"));
    EXPECT_EQ(mono.Owner, "bob");
    EXPECT_FALSE(mono.Shared);
    EXPECT_EQ(mono.Type, "audio");
    // Passes from 0.99 to 1.09 seconds; the bit rate below passes from 56000 to 72000.
    EXPECT_NEAR(mono.Duration, 1.04, 0.05);
    EXPECT_NEAR(mono.BitRate, 64000, 8000);
    EXPECT_EQ(mono.SampleRate, 44100);
    EXPECT_EQ(mono.Channels, 1);
    EXPECT_EQ(mono.Title, "T");
    EXPECT_EQ(mono.Artist, "A");
    EXPECT_EQ(mono.Track, 0);  // "3/12" is no plain number
    EXPECT_EQ(mono.Size, static_cast<std::int64_t>(sounds().mono.size()));
    EXPECT_GE(mono.CreateTime, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_TRUE(common::db::IsOidHex(mono.Url));
    // The stored file has an id of its own, so the record's id doesn't tell the file's name.
    EXPECT_NE(mono.Url, mono.Id);
    // The upload is stored byte for byte, tags included.
    EXPECT_EQ(ReadFile(*storedFile(mono.Url)), sounds().mono);

    const auto& stereo = items.at("two.mp3");
    EXPECT_EQ(stereo.Channels, 2);
    EXPECT_EQ(stereo.Track, 5);
    EXPECT_EQ(stereo.Album, "Al");
    EXPECT_EQ(stereo.Genre, "G");
    // This file was made without a title, and a missing tag becomes an empty string.
    EXPECT_EQ(stereo.Title, "");

    // MPEG layer 2 passes as format "mp3" but has no mp3 stream.
    const auto& layer2 = items.at("layer2.mp3");
    EXPECT_EQ(layer2.SampleRate, 0);
    // The file was made with two channels, so this 1 is what an item gets without an mp3 stream,
    // not a value read from the file.
    EXPECT_EQ(layer2.Channels, 1);

    // ffprobe reads only the local file, under a name that is not yet the stored one.
    const auto log = sounds().TakeProbeLog();
    // The stub logs the arguments joined by blanks, so their order counts here. The slash and dot
    // at the end stand for a hidden name inside the media folder.
    EXPECT_NE(log.find("-protocol_whitelist file -show_format -print_format json -show_streams file:" + mediaDir() + "/."),
              std::string::npos)
        << log;

    // The listing shows the new items without the hidden fields.
    auto list = jsonRequest("bob", "/api/media/list", "", "id=" + id("B1"));
    getMediaListHandler(list);
    auto reply = replyOf(list);
    ASSERT_TRUE(reply.is_object());
    const auto& data = reply.as_object().at("data").as_array();
    // The three uploads and b4. The folder B2 also lies in B1 but isn't in this list.
    EXPECT_EQ(data.size(), 4u);
    for (const auto& item : data) {
        for (const char* hidden : {"url", "owner", "shared"}) EXPECT_FALSE(item.as_object().contains(hidden)) << hidden;
    }
}

struct UploadCase {
    const char* what;
    std::string alias;
    std::optional<std::string> folder;  // a fixture name or a raw query value
    std::vector<Part> parts;
    std::string err;                     // a prefix of the message
    std::vector<std::string> stored;     // names of the items the upload keeps
    // Tells at which stage a file fails: false means that it was refused, or passed over, before
    // ffprobe was started.
    bool probed;                         // ffprobe ran
};

TEST_F(Api, UploadRefusals) {
    const auto& s = sounds();
    // The extension is compared with its case, and the first bytes refuse a plain wav or playlist
    // without ffprobe. With a tag in front, ffprobe has to tell. A bad second file leaves the
    // first stored and the third out. The last two cases are uploads that succeed, one of them
    // with nothing to store.
    const UploadCase cases[] = {
        {"no folder", "bob", std::nullopt, {{"file", "a.mp3", s.mono}}, kErrNoUploadPath, {}, false},
        {"empty folder", "bob", "", {{"file", "a.mp3", s.mono}}, kErrNoUploadPath, {}, false},
        {"malformed folder", "bob", "xyz", {{"file", "a.mp3", s.mono}}, kErrBadDirId, {}, false},
        {"unknown folder", "bob", "0123456789abcdef01234567", {{"file", "a.mp3", s.mono}}, kErrNoDir, {}, false},
        {"an audio item as folder", "bob", "b5", {{"file", "a.mp3", s.mono}}, kErrNoDir, {}, false},
        {"another user's folder", "carol", "B1", {{"file", "a.mp3", s.mono}}, kErrNoPermission, {}, false},
        {"capital extension", "bob", "B1", {{"file", "a.MP3", s.mono}}, kErrOnlyMp3, {}, false},
        {"wav named mp3", "bob", "B1", {{"file", "a.mp3", s.wav}}, kErrOnlyMp3, {}, false},
        {"wav behind an ID3 tag", "bob", "B1", {{"file", "a.mp3", s.id3wav}}, kErrOnlyMp3, {}, true},
        {"a playlist named mp3", "bob", "B1", {{"file", "a.mp3", s.playlist}}, kErrOnlyMp3, {}, false},
        {"a playlist behind an ID3 tag", "bob", "B1", {{"file", "a.mp3", s.id3playlist}}, "exit status", {}, true},
        {"the second of three is bad", "bob", "B1",
         {{"file", "1.mp3", s.mono}, {"file", "2.mp3", s.wav}, {"file", "3.mp3", s.stereo}}, kErrOnlyMp3, {"1.mp3"}, true},
        {"no part in the field file", "bob", "B1", {{"other", "a.mp3", s.mono}}, "", {}, false},
        {"admin into another user's folder", "admin", "C1", {{"file", "a.mp3", s.mono}}, "", {"a.mp3"}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Builds the library anew for each case and clears the probe log. The ids change with it,
        // so names are turned into ids afterwards.
        SetUp();
        const auto filesBefore = filesInMediaDir();
        std::optional<std::string> folder = tc.folder;
        // Names of the fixture become ids; the empty, malformed and unknown values go through as
        // they stand.
        if (folder && ids_.count(*folder)) folder = id(*folder);
        auto c = uploadRequest(tc.alias, folder, tc.parts);
        uploadHandler(c);
        const auto msg = msgOf(c);
        // Each message starts with an empty prefix, so success needs a comparison of its own.
        if (tc.err.empty()) EXPECT_EQ(msg, "");
        else EXPECT_TRUE(msg.starts_with(tc.err)) << msg;

        auto items = added();
        std::vector<std::string> names;
        for (const auto& [name, item] : items) {
            names.push_back(name);
            // An upload belongs to the folder's owner, so what admin puts into C1 is carol's.
            // tc.folder still holds the fixture name here, while folder holds the id.
            EXPECT_EQ(item.Owner, tc.folder == "C1" ? "carol" : "bob");
        }
        EXPECT_EQ(names, tc.stored);
        // The fixture has 5 files, so the case that keeps 1.mp3 must end with 6. A temporary file
        // left by a refused upload would make the sum wrong.
        EXPECT_EQ(filesInMediaDir().size(), filesBefore.size() + tc.stored.size());
        EXPECT_EQ(!sounds().TakeProbeLog().empty(), tc.probed);
        EXPECT_FALSE(sounds().SomebodyCame());
    }

    // The body is a proper form and the folder is bob's own, so the content type alone causes the
    // refusal.
    auto bad = uploadRequest("bob", id("B1"), {{"file", "a.mp3", s.mono}}, "text/plain");
    uploadHandler(bad);
    EXPECT_NE(msgOf(bad), "");
}

TEST_F(Api, Download) {
    struct Case {
        std::string alias, item;
        bool served;
    };
    // The owner and admin are served. Another user, a folder, and an unknown, malformed or empty
    // id are not.
    const Case cases[] = {
        {"bob", "b5", true},   {"admin", "b5", true},  {"carol", "bs", false},  // shared is not enough
        {"carol", "b5", false}, {"bob", "B1", false},  {"bob", "0123456789abcdef01234567", false},
        {"bob", "xyz", false},  {"bob", "", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.alias + " " + tc.item);
        auto c = jsonRequest(tc.alias, "/api/media/file/download", "",
                             "id=" + (ids_.count(tc.item) ? id(tc.item) : tc.item));
        downloadHandler(c);
        // A refusal carries no message: status 200, an empty body and no file.
        EXPECT_EQ(c.Rep().Status, 200);
        EXPECT_EQ(c.Rep().Body, "");
        // Has to be an ASSERT, because the file is dereferenced below when one is expected.
        ASSERT_EQ(c.Rep().File.has_value(), tc.served);
        if (!tc.served) continue;
        EXPECT_EQ(c.Rep().File->Path, *storedFile("stored-" + tc.item));
        EXPECT_EQ(c.Rep().File->ContentType, "audio/mpeg");
        // The caller sees the item's shown name, b5, while the path above has the stored one,
        // stored-b5.
        EXPECT_EQ(c.Rep().File->AttachmentName, tc.item);
    }
}

TEST_F(Api, NewFolder) {
    struct Case {
        std::string alias, body, err, owner;
    };
    // In the bodies @B1 stands for the id of B1 and ^B1 for the same id in upper case. The second
    // case shows that the keys are matched without regard to case.
    const Case cases[] = {
        {"bob", R"({"name":"N","pid":"@B1"})", "", "bob"},
        {"bob", R"({"Name":"N","Pid":"@B1"})", "", "bob"},
        {"admin", R"({"name":"N","pid":"@C1"})", "", "carol"},
        {"bob", R"({"name":"N","pid":"^B1"})", "", "bob"},  // stored lower case, where the walk finds it
        {"bob", R"({"name":"N","pid":""})", kErrUserLevelDir, ""},
        {"bob", R"({"name":"N"})", kErrUserLevelDir, ""},
        {"bob", R"({"name":"N","pid":"xyz"})", kErrBadPid, ""},
        {"bob", R"({"name":"N","pid":"0123456789abcdef01234567"})", kErrNoParent, ""},
        {"bob", R"({"name":"N","pid":"@b5"})", kErrNoParent, ""},
        {"carol", R"({"name":"N","pid":"@B1"})", kErrNoPermission, ""},
        {"bob", R"({"name":"N","pid":5})", "json: cannot unmarshal number", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        // Removes the folder N of the case before, which the search by name below would otherwise
        // find.
        SetUp();
        std::string body = tc.body, parent;
        if (auto at = body.find_first_of("@^"); at != std::string::npos) {
            parent = body.substr(at + 1, 2);
            std::string hex = id(parent);
            if (body[at] == '^') std::ranges::transform(hex, hex.begin(), ::toupper);
            // Replaces the mark and the two letters, 3 characters in all. Bodies without a mark
            // are sent as written.
            body.replace(at, 3, hex);
        }
        auto c = jsonRequest(tc.alias, "/api/media/dir/new", body);
        newDirHandler(c);
        const auto msg = msgOf(c);
        EXPECT_TRUE(tc.err.empty() ? msg.empty() : msg.starts_with(tc.err)) << msg;
        auto made = coll().Find<MediaT>(common::db::D{{"name", "N"}});
        ASSERT_TRUE(made);
        // A refused request must leave no folder behind, and an accepted one exactly one.
        ASSERT_EQ(made->size(), tc.err.empty() ? 1u : 0u);
        if (made->empty()) continue;
        EXPECT_EQ((*made)[0].Type, kTypeFolder);
        // Comes from the parent: admin's new folder in C1 belongs to carol.
        EXPECT_EQ((*made)[0].Owner, tc.owner);
        // Compared with the lower-case id, also for the case that sent it in upper case.
        EXPECT_EQ((*made)[0].Pid, id(parent));
    }
}

TEST_F(Api, DeleteMoveRenameBodies) {
    struct Case {
        void (*handler)(websrv::Context&);
        std::string alias, body, err;
    };
    const std::string invalid = json::kErrInvalidOid;
    // An empty id in a delete list is accepted, while a move without a target and a rename without
    // an id are refused. In the second move case one bad id among good ones is enough for an
    // error.
    const Case cases[] = {
        {deleteHandler, "bob", R"({"id":["@b5"]})", ""},
        {deleteHandler, "bob", R"({"id":["xyz"]})", invalid},
        {deleteHandler, "bob", R"({"id":["@B0"]})", kErrDeleteUserDir},
        {deleteHandler, "bob", R"({"id":[""]})", ""},
        {deleteHandler, "bob", R"({"id":"@b5"})", "json: cannot unmarshal string"},
        {moveHandler, "bob", R"({"pid":"@B2","id":["@b5"]})", ""},
        {moveHandler, "bob", R"({"pid":"@B2","id":["@b5","nope"]})", invalid},
        {moveHandler, "bob", R"({"pid":"nope","id":["@b5"]})", invalid},
        {moveHandler, "bob", R"({"pid":"","id":["@b5"]})", kErrNoTargetDir},
        {updateHandler, "bob", R"({"id":"@b5","name":"z"})", ""},
        {updateHandler, "bob", R"({"id":"bad","name":"z"})", invalid},
        {updateHandler, "bob", R"({"name":"z"})", kErrRenameUserDir},
        {updateHandler, "bob", "{", "unexpected end of JSON input"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        SetUp();
        std::string body = tc.body;
        // Replaces each mark in turn. It ends because the ids are hex digits and bring in no new
        // @.
        for (auto at = body.find('@'); at != std::string::npos; at = body.find('@'))
            body.replace(at, 3, id(body.substr(at + 1, 2)));
        auto c = jsonRequest(tc.alias, "/api/media/x", body);
        tc.handler(c);
        const auto msg = msgOf(c);
        // Checks the reply alone; what the accepted requests changed in the library is not looked
        // at here.
        EXPECT_TRUE(tc.err.empty() ? msg.empty() : msg.starts_with(tc.err)) << msg;
    }
}

TEST_F(Api, ListRepliesCarryRecords) {
    auto dirs = jsonRequest("bob", "/api/media/dir/list", "");
    getAllMediaDirsHandler(dirs);
    auto reply = replyOf(dirs);
    ASSERT_TRUE(reply.is_object());
    // Bob's folders B0, B1 and B2, without those of admin and carol.
    EXPECT_EQ(reply.as_object().at("data").as_array().size(), 3u);

    auto empty = jsonRequest("bob", "/api/media/list", "", "id=0123456789abcdef01234567");
    getMediaListHandler(empty);
    // Compared as text, so an empty list has to be written as [] and not as null. An unknown
    // folder is no error for the listing.
    EXPECT_EQ(empty.Rep().Body, R"({"status":0,"msg":"","data":[]})");
}

}  // namespace
}  // namespace nv::system::media::testing
