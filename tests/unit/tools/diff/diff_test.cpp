/*
 * Checks the diff tool's unified output and its cut preview against the system diff and patch
 * programs. Edits with a single alignment are compared byte for byte with diff -u, run through
 * run_program in a temporary folder. Random and shuffled texts, where several alignments are
 * valid, are written as files, and one combined diff is applied with patch; each file must come
 * out as its after text. DiffLimits sets are passed to force the bounded searches and the
 * fallback, and the last tests check that a long diff is cut on a character boundary with the cut
 * marker appended.
 */
#include "tools/diff.h"

#include <random>

#include <gtest/gtest.h>

#include "core/text.h"
#include "run_program.h"
#include "support/temp_dir.h"

namespace {

using diff_tests::run_program;
using testing_support::TempDir;

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

// diff -u with both labels set, so the header carries no timestamps.
std::string gnu_diff(const TempDir& dir, std::string_view before, std::string_view after) {
    std::string a = dir.write("gnu/before", before);
    std::string b = dir.write("gnu/after", after);
    // diff exits with 0 when the texts are the same and 1 when they differ, so any status up to 1
    // is a valid result.
    auto result = run_program({"diff", "-u", "--label", "f", "--label", "f", a, b}, dir.path());
    EXPECT_LE(result.status, 1) << result.output;
    return result.output;
}

struct Case {
    const char* name;
    std::string before;
    std::string after;
};

// Edits with one obvious alignment: our output must match diff -u byte for byte.
std::vector<Case> unambiguous_cases() {
    std::string ten = numbered(1, 10);
    std::string twenty = numbered(1, 20);
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        // Only the first occurrence of from is replaced.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    return {
        {"insert_middle", ten, replace(ten, "line 5\n", "line 5\nnew\n")},
        {"delete_middle", ten, replace(ten, "line 5\n", "")},
        {"replace_middle", ten, replace(ten, "line 5\n", "five\n")},
        {"change_first", ten, replace(ten, "line 1\n", "one\n")},
        {"change_last", ten, replace(ten, "line 10\n", "ten\n")},
        {"gap_of_six_merges", twenty, replace(replace(twenty, "line 5\n", "five\n"), "line 12\n", "twelve\n")},
        {"gap_of_seven_splits", twenty, replace(replace(twenty, "line 5\n", "five\n"), "line 13\n", "thirteen\n")},
        {"newline_added_at_end", "a\nb\nc", "a\nb\nc\n"},
        {"newline_removed_at_end", "a\nb\nc\n", "a\nb\nc"},
        {"last_line_changed_without_newline", "a\nb\nc", "a\nb\nd"},
        {"context_line_without_newline", "a\nb\nc", "x\nb\nc"},
        {"new_file", "", "a\nb\n"},
        {"all_removed", "a\nb\n", ""},
        {"crlf_lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
        {"block_replaced_by_more_lines", ten, replace(ten, "line 4\nline 5\n", "x\ny\nz\n")},
        {"single_line", "a", "b"},
        {"shared_bytes_inside_lines", "a\nxb\nc\n", "a\nyb\nc\n"},
        {"last_line_extended", "a\nb", "a\nbc"},
        {"shorter_text_is_a_prefix", "a\nb\n", "a\nb\nc\nd\n"},
        {"two_hunks_far_apart", numbered(1, 40),
         replace(replace(numbered(1, 40), "line 3\n", ""), "line 35\n", "line 35\nmore\n")},
    };
}

TEST(DiffPreview, MatchesDiffUOnUnambiguousEdits) {
    TempDir dir;
    for (const Case& c : unambiguous_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tools::unified_diff("f", c.before, c.after), gnu_diff(dir, c.before, c.after));
    }
}

TEST(DiffPreview, SmallExamples) {
    // Identical texts, including two empty ones, give an empty preview with no header.
    EXPECT_EQ(tools::diff_preview("f", "same\n", "same\n"), "");
    EXPECT_EQ(tools::diff_preview("f", "", ""), "");
    EXPECT_EQ(tools::diff_preview("src/a.txt", "a\n", "a\nb\n"),
              "--- src/a.txt\n+++ src/a.txt\n@@ -1 +1,2 @@\n a\n+b\n");
    // An empty before text gives the range "-0,0", and an after text without a final newline gets
    // the no-newline marker line.
    EXPECT_EQ(tools::diff_preview("f", "", "x"), "--- f\n+++ f\n@@ -0,0 +1 @@\n+x\n\\ No newline at end of file\n");
}

// Writes each case as its own file (once per set of limits), patches them all
// with one run of the real patch program, and checks every file became its
// `after` text exactly (no fuzz, no offsets).
void expect_patch_round_trip(const std::vector<Case>& cases, const std::vector<tools::DiffLimits>& limit_sets) {
    TempDir dir;
    std::string combined;
    // The name encodes both the case and the limit set, so every pair has its own file in the
    // single patch run.
    auto name_of = [&](size_t c, size_t l) { return "case" + std::to_string(c) + "-" + std::to_string(l) + ".txt"; };
    for (size_t l = 0; l < limit_sets.size(); ++l) {
        for (size_t c = 0; c < cases.size(); ++c) {
            dir.write("work/" + name_of(c, l), cases[c].before);
            combined += tools::unified_diff(name_of(c, l), cases[c].before, cases[c].after, limit_sets[l]);
        }
    }
    std::string patch_file = dir.write("all.diff", combined);
    // With --fuzz=0, and the checks for "offset" and "fuzz" below, a hunk counts only if it
    // applies at its exact lines with its full context. -p0 keeps the file names as written, and
    // no reject files are kept.
    auto result = run_program({"patch", "-f", "-p0", "--fuzz=0", "--no-backup-if-mismatch", "--reject-file=-", "-d",
                               dir / "work", "-i", patch_file},
                              dir.path());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.find("offset"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("fuzz"), std::string::npos) << result.output;
    for (size_t l = 0; l < limit_sets.size(); ++l) {
        for (size_t c = 0; c < cases.size(); ++c) {
            SCOPED_TRACE(name_of(c, l) + " " + cases[c].name);
            EXPECT_EQ(testing_support::read_file(dir / ("work/" + name_of(c, l))), cases[c].after);
        }
    }
}

// Texts from a few repeated lines (many equally short edits), unique lines
// and lines without a final newline.
std::string random_text(std::mt19937& rng, int max_lines) {
    // Entry 5 is the only one without a newline, and "b\r\n" adds a CRLF line.
    static const char* pool[] = {"a\n", "b\n", "c\n", "\n", "}\n", "a", "  x = 1;\n", "b\r\n"};
    std::uniform_int_distribution<int> count(0, max_lines), pick(0, 9);
    std::string out;
    int n = count(rng);
    for (int i = 0; i < n; ++i) {
        int p = pick(rng);
        // Picks 8 and 9 fall outside the pool and give a "u<n>" line. An "a" without a newline is
        // only allowed as the last line, so at most the final line lacks one.
        if (p < 8 && !(p == 5 && i + 1 < n))
            out += pool[p];
        else
            out += "u" + std::to_string(rng() % 50) + "\n";
    }
    return out;
}

std::vector<Case> random_cases(uint32_t seed, int count, int max_lines) {
    std::mt19937 rng(seed);
    std::vector<Case> cases;
    for (int i = 0; i < count; ++i) {
        std::string before = random_text(rng, max_lines);
        std::string after;
        // Every third case is a local edit of before; the others pair two unrelated random texts.
        if (i % 3 == 0) {
            // A few local edits of `before`.
            after = before;
            for (int e = 0; e < 3 && !after.empty(); ++e) {
                // Inserts land at any byte, so they can split a line or fall between \r and \n.
                size_t at = rng() % after.size();
                after.insert(at, rng() % 2 ? "edit\n" : "z");
            }
        } else {
            after = random_text(rng, max_lines);
        }
        cases.push_back({"random", std::move(before), std::move(after)});
    }
    return cases;
}

TEST(DiffPreview, PatchReproducesTheAfterText) {
    std::vector<Case> cases = unambiguous_cases();
    // Fixed seeds keep the random cases the same on every run.
    std::vector<Case> more = random_cases(7, 120, 40);
    cases.insert(cases.end(), more.begin(), more.end());
    expect_patch_round_trip(cases, {tools::DiffLimits{}});
}

TEST(DiffPreview, FallbackStillPatchesCorrectly) {
    std::vector<Case> cases = random_cases(11, 60, 60);
    // Moves and shuffles of unique lines: the fallback splits at them.
    std::mt19937 rng(3);
    for (int i = 0; i < 15; ++i) {
        std::vector<std::string> lines;
        // Every fourth line is a repeated "}\n" and the rest are unique, which gives the fallback
        // both anchors and ambiguity.
        for (int l = 0; l < 80; ++l) lines.push_back(l % 4 == 0 ? "}\n" : "id " + std::to_string(l) + "\n");
        std::string before;
        for (const auto& l : lines) before += l;
        std::shuffle(lines.begin() + static_cast<long>(rng() % 40), lines.begin() + 60, rng);
        lines.erase(lines.begin() + static_cast<long>(rng() % 70));
        std::string after;
        for (const auto& l : lines) after += l;
        cases.push_back({"shuffled", before, after});
    }
    // No search at all, tiny searches, and the single replaced block that
    // texts of too many lines get.
    expect_patch_round_trip(cases, {tools::DiffLimits{0, 0}, tools::DiffLimits{40, 2}, tools::DiffLimits{500, 6},
                                    tools::DiffLimits{1'000'000, 1200, 10}});
}

TEST(DiffPreview, FallbackKeepsLinesThatOccurOnce) {
    // 20 scattered replacements in 2000 distinct lines: too far for a search
    // limited to 4 edits, but the unique lines anchor everything else, so the
    // fallback removes exactly the 20 replaced lines.
    std::string before = numbered(1, 2000), after = before;
    for (int i = 1; i <= 20; ++i) {
        std::string from = "line " + std::to_string(i * 97) + "\n";
        after.replace(after.find(from), from.size(), "changed " + std::to_string(i) + "\n");
    }
    std::string diff = tools::unified_diff("f", before, after, tools::DiffLimits{1'000'000, 4});
    size_t removed = 0;
    // Each removed line starts right after a newline, so counting "\n-" counts the removed lines.
    for (size_t at = diff.find("\n-"); at != std::string::npos; at = diff.find("\n-", at + 1)) ++removed;
    EXPECT_EQ(removed, 20u);  // the "---" header starts the text, so it is not counted
    // The limited search gives the same diff as the default limits, so the fallback lost nothing.
    EXPECT_EQ(diff, tools::unified_diff("f", before, after));
}

TEST(DiffPreview, LargeUnrelatedTextsFallBackToAReplacedBlock) {
    std::string before, after;
    for (int i = 0; i < 20000; ++i) {
        // Over 20000 lines, "}" falls on every third old line and every fifth new line, so the
        // only shared lines are braces scattered at different spacings.
        before += (i % 3 ? "old " + std::to_string(i) : std::string("}")) + "\n";
        after += (i % 5 ? "new " + std::to_string(i) : std::string("}")) + "\n";
    }
    std::vector<Case> cases = {{"unrelated", before, after}};
    expect_patch_round_trip(cases, {tools::DiffLimits{}});
    std::string preview = tools::diff_preview("f", before, after);
    // The preview of a large diff is the full diff passed through cut_diff.
    EXPECT_EQ(preview, tools::cut_diff(tools::unified_diff("f", before, after)));
}

TEST(DiffPreview, LongDiffIsCutOnACharacterBoundary) {
    // Two-byte characters after an odd number of ASCII bytes put the limit
    // inside a character.
    std::string before, after;
    for (int i = 0; i < 600; ++i) {
        // Each line holds two-byte characters after an odd number of ASCII bytes, so the size
        // limit can fall inside a character.
        before += "é line " + std::to_string(i) + " ééééééééééé\n";
        after += "ü line " + std::to_string(i) + " üüüüüüüüüüü\n";
    }
    std::string full = tools::unified_diff("f", before, after);
    ASSERT_GT(full.size(), 30000u);
    std::string preview = tools::diff_preview("f", before, after);
    EXPECT_EQ(preview, tools::cut_diff(full));
    ASSERT_GE(preview.size(), tools::DIFF_CUT_MARKER.size());
    std::string kept = preview.substr(0, preview.size() - tools::DIFF_CUT_MARKER.size());
    EXPECT_TRUE(preview.ends_with("\n[... diff cut ...]"));
    EXPECT_LE(kept.size(), tools::DIFF_SIZE_LIMIT);
    // Backing off to the start of a character drops at most three bytes below the limit.
    EXPECT_GE(kept.size(), tools::DIFF_SIZE_LIMIT - 3);
    EXPECT_TRUE(core::is_valid_utf8(kept));
    EXPECT_EQ(full.substr(0, kept.size()), kept);

    for (size_t pad = 0; pad < 3; ++pad) {
        // A pad of 0 to 2 bytes shifts where the two-byte characters start, so the limit lands on
        // each byte position of a character.
        std::string text = std::string(pad, 'x') + std::string(30000, '\0');
        for (size_t i = pad; i + 1 < text.size(); i += 2) {
            text[i] = '\xC3';
            text[i + 1] = '\xA9';
        }
        std::string cut = tools::cut_diff(text);
        std::string cut_kept = cut.substr(0, cut.size() - tools::DIFF_CUT_MARKER.size());
        EXPECT_TRUE(core::is_valid_utf8(cut_kept)) << pad;
        // With two-byte characters, at most one byte is dropped before the cut.
        EXPECT_GE(cut_kept.size(), tools::DIFF_SIZE_LIMIT - 1) << pad;
    }
    std::string exact(tools::DIFF_SIZE_LIMIT, 'x');
    // A text exactly at the limit is returned unchanged, with no marker.
    EXPECT_EQ(tools::cut_diff(exact), exact);
}

}  // namespace
