/*
 * Checks the JSON form of a fix record: the key order on writing, and on reading either an object
 * or a plain array of the field values.
 */
#include "fix_crystal/fix_record.hpp"

#include <gtest/gtest.h>

namespace brenwick {
namespace {

TEST(FixRecordJson, KeyOrderAndReaderRules) {
    VerifiedFixRecord r;
    r.repo_scope = "0123456789ab";
    r.hunks = {{"a.py", "x", "y"}};
    r.keywords = {"k"};
    std::string text = fix_record_to_json(r);
    // A match at position 0 is a prefix test, so whatever follows created_at is left open.
    EXPECT_EQ(text.rfind("{\"version\":1,\"repo_scope\":\"0123456789ab\",\"repo_name\":\"\",\"source_mode\":\"\","
                         "\"error_kind\":\"\",\"error_sig_hash\":\"\",\"normalized_error\":\"\",\"keywords\":[\"k\"],"
                         "\"summary\":\"\",\"hunks\":[{\"rel_path\":\"a.py\",\"original\":\"x\",\"replacement\":\"y\"}],"
                         "\"files_modified\":[],\"verified_test_cmd\":\"\",\"created_at\":0",
                         0),
              0u);
    auto back = parse_fix_record(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->hunks[0].replacement, "y");
    // Twelve values lack created_at; the same array with 5 as the thirteenth is accepted below.
    auto short_array = parse_fix_record(R"([1,"s","n","fix","k","h","e",[],"s",[],[],"t"])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message(), "invalid length 12, expected struct VerifiedFixRecord with 13 elements");
    EXPECT_TRUE(parse_fix_record(R"([1,"s","n","fix","k","h","e",[],"s",[],[],"t",5])"));
    std::string dup = text;
    // Position 1 is just after the opening brace, so version appears twice; even an equal value is
    // refused.
    dup.insert(1, "\"version\":1,");
    EXPECT_FALSE(parse_fix_record(dup));
}

}  // namespace
}  // namespace brenwick
