/*
 * Checks how stored passwords are made and compared. HashPassword makes the strong form,
 * "$pbkdf2-sha256$60000$<salt>$<hash>", and CheckPassword tells a match with it (kYes) from a
 * match with the older MD5 form (kLegacy). Stored text of another shape must never match, whatever
 * the password.
 */
#include "common/utils/utils.hpp"
#include "nvserver/model/password.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace nv::nvserver::model {
namespace {

TEST(Password, StrongFormRoundTrip) {
    auto stored = HashPassword("s3cret");
    ASSERT_TRUE(stored) << stored.error().msg;
    EXPECT_EQ(stored->rfind("$pbkdf2-sha256$60000$", 0), 0u) << *stored;
    EXPECT_EQ(CheckPassword(*stored, "alice", "s3cret"), PasswordMatch::kYes);
    EXPECT_EQ(CheckPassword(*stored, "bob", "s3cret"), PasswordMatch::kYes);  // the alias is not part of it
    // A blank at the end counts: the password is not trimmed before it is hashed.
    EXPECT_EQ(CheckPassword(*stored, "alice", "s3cret "), PasswordMatch::kNo);
    EXPECT_NE(*HashPassword("s3cret"), *stored);  // fresh salt each time
}

TEST(Password, StoredForms) {
    // The two literals join to "alicepw": the old form hashes the alias and the password together,
    // so it depends on the alias, unlike the strong one.
    const std::string legacy = common::utils::GetMd5Sum("alice" "pw");
    const std::string strong = *HashPassword("pw");
    // "$pbkdf2-sha256$" is 15 characters long, so the search starts at the iteration count and
    // finds the '$' after it.
    const std::string body = strong.substr(strong.find('$', 15));  // "$<salt>$<hash>"
    std::string upperLegacy = legacy;
    for (auto& c : upperLegacy) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string stored;
        const char* password;
        PasswordMatch want;
    };
    // Most rows change one part of a good hash. substr(14) starts at the '$' after the scheme, so
    // only the scheme's name differs in that row. The count of 2000000000 must be refused before
    // any hashing, or the check would run for a very long time. An empty stored hash refuses even
    // an empty password.
    const Case kCases[] = {
        {"legacy right", legacy, "pw", PasswordMatch::kLegacy},
        {"legacy wrong", legacy, "px", PasswordMatch::kNo},
        {"legacy upper case", upperLegacy, "pw", PasswordMatch::kNo},
        {"no hash", "", "", PasswordMatch::kNo},
        {"no hash, any password", "", "pw", PasswordMatch::kNo},
        {"clear text stored", "pw", "pw", PasswordMatch::kNo},
        {"other scheme", "$pbkdf2-sha1" + strong.substr(14), "pw", PasswordMatch::kNo},
        {"fewer iterations", "$pbkdf2-sha256$59999" + body, "pw", PasswordMatch::kNo},
        {"zero iterations", "$pbkdf2-sha256$0" + body, "pw", PasswordMatch::kNo},
        {"huge iterations", "$pbkdf2-sha256$2000000000" + body, "pw", PasswordMatch::kNo},
        {"iterations not a number", "$pbkdf2-sha256$6e4" + body, "pw", PasswordMatch::kNo},
        {"truncated hash", strong.substr(0, strong.size() - 4), "pw", PasswordMatch::kNo},
        {"extra part", strong + "$x", "pw", PasswordMatch::kNo},
    };
    for (const auto& c : kCases) EXPECT_EQ(CheckPassword(c.stored, "alice", c.password), c.want) << c.name;
}

}  // namespace
}  // namespace nv::nvserver::model
