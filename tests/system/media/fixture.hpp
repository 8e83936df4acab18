#pragma once
// A media library in the shared FerretDB with the folder NV_ROOT/home/nvserver/media:
//
//   admin: A0
//   bob:   B0 ─ B1 ─ B2 ─ b3
//               │    └ b4
//               ├ b5
//               └ bs (shared)
//   carol: C0 ─ C1 ─ c2
//
// Upper-case names are folders, lower-case ones audio items with a stored file each.
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "servers.hpp"
#include "system/media/media.hpp"
#include "system/media/media_internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

namespace nv::system::media::testing {

struct Node {
    std::string name, parent, owner;
    bool shared = false;
};

// What tests compare: the parent's name, the owner and the shown name of one item.
using Snapshot = std::map<std::string, std::tuple<std::string, std::string, std::string>>;

class Library : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::ConnectSharedDb();
        std::filesystem::create_directories(mediaDir());
    }

    void SetUp() override {
        ASSERT_TRUE(coll().DeleteMany(common::db::D{}));
        std::filesystem::remove_all(mediaDir());
        std::filesystem::create_directories(mediaDir());
        ids_.clear();
        names_.clear();
        const Node tree[] = {
            {"A0", "", "admin"}, {"B0", "", "bob"}, {"B1", "B0", "bob"}, {"B2", "B1", "bob"}, {"b3", "B2", "bob"},
            {"b4", "B1", "bob"}, {"b5", "B0", "bob"}, {"bs", "B0", "bob", true}, {"C0", "", "carol"},
            {"C1", "C0", "carol"}, {"c2", "C1", "carol"},
        };
        std::int64_t t = 0;
        for (const auto& n : tree) {
            MediaT m;
            m.Name = n.name;
            m.Pid = n.parent.empty() ? "" : ids_.at(n.parent);
            m.Owner = n.owner;
            m.Shared = n.shared;
            const bool folder = std::isupper(static_cast<unsigned char>(n.name[0]));
            m.Type = folder ? kTypeFolder : kTypeAudio;
            if (!folder) {
                m.Url = "stored-" + n.name;
                m.CreateTime = ++t;
                testsupport::WriteFile(*storedFile(m.Url), "sound of " + n.name);
            }
            auto id = coll().InsertOne(m);
            ASSERT_TRUE(id) << id.error().msg;
            ids_[n.name] = *id;
            names_[*id] = n.name;
        }
    }

    static const common::db::Collection& coll() {
        static const common::db::Collection c(kCollection);
        return c;
    }
    const std::string& id(const std::string& name) const { return ids_.at(name); }
    std::vector<std::string> idList(const std::vector<std::string>& names) const {
        std::vector<std::string> out;
        for (const auto& n : names) out.push_back(ids_.count(n) ? ids_.at(n) : n);
        return out;
    }
    std::string nameOf(const std::string& id) const { return names_.count(id) ? names_.at(id) : id; }
    std::vector<std::string> namesOf(const auto& items) const {
        std::vector<std::string> out;
        for (const auto& m : items) out.push_back(nameOf(m.Id));
        return out;
    }

    Snapshot snapshot() const {
        auto all = coll().Find<MediaT>(common::db::D{});
        EXPECT_TRUE(all) << all.error().msg;
        Snapshot out;
        for (const auto& m : *all) out[nameOf(m.Id)] = {nameOf(m.Pid), m.Owner, m.Name};
        return out;
    }
    // Every audio item of the fixture has its stored file exactly while it has its record.
    void expectFilesFollowRecords() const {
        auto now = snapshot();
        for (const auto& [name, id] : ids_) {
            if (std::isupper(static_cast<unsigned char>(name[0]))) continue;
            EXPECT_EQ(std::filesystem::exists(*storedFile("stored-" + name)), now.count(name) == 1) << name;
        }
    }

    std::map<std::string, std::string> ids_, names_;
};

}  // namespace nv::system::media::testing
