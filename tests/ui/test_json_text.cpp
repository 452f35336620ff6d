// The two JSON text forms and the file rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_text.h"

namespace fs = std::filesystem;

namespace {

// Checks how JSON values become text and how that text reaches the disk. The wire cases run as a
// table through to_wire, which puts a space after each colon and comma on a single line, while
// to_file_text gives the indented form. The FileRewrite tests each get a new temporary folder,
// call the write and read functions on paths inside it, and then look at the bytes, the mode bits,
// the error text and the number of entries left there.
struct WireCase {
    const char* what;
    ojson value;
    const char* expected;
};

TEST(WireForm, SeparatorsOrderAndAscii) {
    const WireCase cases[] = {
        {"command", ojson{{"TYP", 1}, {"CMD", 3}}, R"({"TYP": 1, "CMD": 3})"},
        {"member order kept, not sorted", ojson{{"b", 1}, {"a", 2}}, R"({"b": 1, "a": 2})"},
        {"relay packet nesting",
         ojson{{"TYP", 2},
               {"CMD", 1},
               {"DATA",
                {{"method", "status"},
                 {"params", {{"msgid", "do_val"}, {"DO", {{"DO0", 1}, {"DO1", 0}}}}}}}},
         R"({"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {"msgid": "do_val", "DO": {"DO0": 1, "DO1": 0}}}})"},
        {"arrays and empties", ojson{{"a", {1, 2}}, {"o", ojson::object()}, {"e", ojson::array()}},
         R"({"a": [1, 2], "o": {}, "e": []})"},
        {"non-ASCII escaped", ojson{{"t", "é€😀"}}, R"({"t": "\u00e9\u20ac\ud83d\ude00"})"},
        {"quotes and control characters", ojson{{"q", "a\"b\n\x01"}}, R"({"q": "a\"b\n\u0001"})"},
        {"scalars", ojson{{"n", nullptr}, {"t", true}, {"f", 1.5}, {"neg", -7}},
         R"({"n": null, "t": true, "f": 1.5, "neg": -7})"},
    };
    for (const auto& c : cases) {
        // The case name is printed on a mismatch, and the loop still runs the remaining cases
        // because EXPECT_EQ does not return.
        EXPECT_EQ(to_wire(c.value), c.expected) << c.what;
    }
}

TEST(FileForm, IndentNoFinalNewlineEscaped) {
    const ojson value = ojson::parse(R"({"z": {"k": [1, {"x": "ü"}], "e": []}, "a": 0})");
    // Member z stays ahead of a, each level adds four spaces, and the empty array stays on its
    // line as [].
    EXPECT_EQ(to_file_text(value, 4),
              "{\n    \"z\": {\n        \"k\": [\n            1,\n            {\n"
              "                \"x\": \"\\u00fc\"\n            }\n        ],\n"
              "        \"e\": []\n    },\n    \"a\": 0\n}");
    EXPECT_EQ(to_file_text(ojson{{"a", {{"b", 1}}}}, 2), "{\n  \"a\": {\n    \"b\": 1\n  }\n}");
}

class FileRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array; dir
        // takes the finished name afterwards.
        char tmpl[] = "/tmp/ui-json-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts direct children of dir only: a file inside a subfolder adds nothing.
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
    fs::path dir;
};

TEST_F(FileRewrite, ReplacesWholeFileKeepsModeLeavesNoTemporary) {
    const fs::path file = dir / "config.json";
    { std::ofstream(file) << "old content that is longer than the new one"; }
    // Set by hand so that a replacement file which did not take over the old mode would normally
    // show at the check below.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::string error;
    ASSERT_TRUE(write_json_file(file, ojson{{"a", 1}}, 4, &error)) << error;
    EXPECT_EQ(slurp(file), "{\n    \"a\": 1\n}");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileRewrite, NewFileAndFailure) {
    const fs::path file = dir / "new.json";
    std::string error;
    ASSERT_TRUE(write_file_atomic(file, "x", &error)) << error;
    EXPECT_EQ(slurp(file), "x");

    // A folder that does not exist: reported, nothing created.
    EXPECT_FALSE(write_file_atomic(dir / "missing" / "f.json", "y", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    // The target is a folder: rename fails, the temporary file is removed.
    fs::create_directory(dir / "adir");
    { std::ofstream(dir / "adir" / "keep") << "k"; }
    EXPECT_FALSE(write_file_atomic(dir / "adir", "z", &error));
    // The two are new.json and adir; a leftover temporary file or a newly created "missing" folder
    // would make three.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FileRewrite, ReadReportsMissingAndInvalid) {
    std::string error;
    EXPECT_FALSE(read_json_file(dir / "none.json", &error));
    EXPECT_NE(error.find("none.json"), std::string::npos);
    { std::ofstream(dir / "bad.json") << "{\"a\": "; }
    EXPECT_FALSE(read_json_file(dir / "bad.json", &error));
    EXPECT_NE(error.find("not valid JSON"), std::string::npos);
    { std::ofstream(dir / "ok.json") << "{\"b\": 2, \"a\": 1}"; }
    auto v = read_json_file(dir / "ok.json", &error);
    ASSERT_TRUE(v);
    // The order in the file survives reading: b is first although a sorts before it.
    EXPECT_EQ(v->begin().key(), "b");
}

}  // namespace
