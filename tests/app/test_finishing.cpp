/*
 * Checks the text step after transcription: dictionary hints and replacement rules rewrite a
 * trimmed transcript, ignoring case, and each match adds to a count of fixes. Table cases run
 * whole settings through finish_text, while the Unicode and broken-byte cases call
 * rewrite_case_insensitive directly. Word counting is tested on its own.
 */
#include <gtest/gtest.h>

#include "app/finishing.h"

using namespace parloo;

TEST(Finishing, DictionaryAndReplacementRules) {
  struct Case {
    const char* name;
    std::vector<DictEntry> dictionary;
    std::vector<Replacement> replacements;
    const char* transcript;
    const char* expected;
    uint32_t fixes;
  };
  // In the chained case the dictionary turns alpha into gamma, then the rules make it delta and
  // epsilon, so one word counts as 3 fixes. In "aaaaa" the pattern matches at offsets 0 and 2 and
  // leaves the last letter. STRASSE stays because lower-casing does not turn "ß" into "ss".
  const Case cases[] = {
      {"hint rewritten to word", {{"Kubernetes", "cuber netes", ""}}, {}, "Deploy to Cuber Netes now",
       "Deploy to Kubernetes now", 1},
      {"replacement counted per match", {}, {{"full stop", "."}}, "one full stop two Full Stop",
       "one . two .", 2},
      {"to keeps its spaces, from is trimmed", {}, {{"  comma ", " , "}}, "a comma b", "a  ,  b", 1},
      {"empty hint or word changes nothing", {{"Word", "", ""}, {"", "hint", ""}, {"  ", "x", ""}}, {},
       "hint x", "hint x", 0},
      {"empty from is skipped", {}, {{"   ", "X"}}, "a b", "a b", 0},
      {"later rules see earlier output",
       {{"gamma", "alpha", ""}},
       {{"gamma", "delta"}, {"DELTA", "epsilon"}},
       "alpha", "epsilon", 3},
      {"transcript trimmed first", {}, {}, " \t hello\u00a0\n", "hello", 0},
      {"non-overlapping, left to right", {}, {{"aa", "b"}}, "aaaaa", "bba", 2},
      {"case preserved outside matches", {}, {{"straße", "street"}}, "Die STRASSE und Straße", "Die STRASSE und street", 1},
      {"Greek lower-casing", {}, {{"ΟΔΟΣ", "street"}}, "Η οδος", "Η street", 1},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.dictionary = c.dictionary;
    settings.replacements = c.replacements;
    auto finished = finish_text(c.transcript, settings);
    EXPECT_EQ(finished.text, c.expected) << c.name;
    EXPECT_EQ(finished.fixes, c.fixes) << c.name;
  }
}

TEST(Finishing, LengthChangingLowerCaseFallsBackToExactMatches) {
  // "İ" lower-cases to three bytes: positions cannot be mapped, so only the
  // exact pattern is replaced while the count stays case-insensitive.
  auto result = rewrite_case_insensitive("İstanbul and istanbul", "istanbul", "X");
  EXPECT_EQ(result.count, 1u);
  EXPECT_EQ(result.text, "İstanbul and X");
  // The pattern's own "İ" lower-cases with a combining dot, which only the
  // first word shares.
  auto upper = rewrite_case_insensitive("İSTANBUL istanbul", "İstanbul", "X");
  // The count comes from the lower-cased texts, where the first word matches. The exact bytes of
  // the pattern occur nowhere, so the text stays whole.
  EXPECT_EQ(upper.count, 1u);
  EXPECT_EQ(upper.text, "İSTANBUL istanbul");
  // Same total length, different per-character lengths: no failure.
  auto mixed = rewrite_case_insensitive("İ\u2C6F x \u2C6F", "\u0250", "Y");
  EXPECT_GE(mixed.count, 1u);
  EXPECT_FALSE(mixed.text.empty());
}

TEST(Finishing, NeverFailsOnInvalidUtf8) {
  std::string bad = "ab\xff\xfe cd \xc3";
  auto result = rewrite_case_insensitive(bad, "cd", "X");
  // The broken bytes on both sides must come through unchanged, and the lone lead byte at the end
  // still counts as a word.
  EXPECT_EQ(result.count, 1u);
  EXPECT_EQ(result.text, "ab\xff\xfe X \xc3");
  EXPECT_EQ(count_words(bad), 3u);
  Settings settings;
  // A pattern that is itself invalid UTF-8 only has to be survived, so the result is not compared.
  settings.replacements = {{"\xff", "y"}};
  (void)finish_text(bad, settings);
}

TEST(Finishing, WordsSplitAtUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    uint32_t words;
  };
  // Ten separators between eleven letters give 11, and a run of spaces separates only once.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"one", 1},
      {"one two  three", 3},
      {"a\tb\nc\vd\fe\rf", 6},
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k", 11},
      {"zero\u200bwidth", 1},  // U+200B is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}
