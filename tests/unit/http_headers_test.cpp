/*
 * Checks how response headers are read and how the answer to a ranged request is judged from them.
 * The first tests cover the pieces: the start and total in Content-Range, and Content-Length. The
 * next two build response heads from tables and pass them to judge_range_answer, first without
 * validators so that status and position decide, then with validators from the start of a run. The
 * last covers the ETag normalisation.
 */
#include <gtest/gtest.h>

#include "downloader/http_headers.h"

namespace quilvo {
namespace {

TEST(HttpHeaders, ContentRangeStart) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  } cases[] = {
      {"bytes 0-1023/5000", 0},       {"BYTES 100-199/*", 100}, {"bytes=5-", 5},       {"0-9/10", 0},
      {"bytes */5000", std::nullopt}, {"500", std::nullopt},    {" bytes  7-8/9 ", 7}, {"bytes -5/9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_range_start(c.in), c.out) << c.in;
}

TEST(HttpHeaders, TotalsAndLengths) {
  EXPECT_EQ(content_range_total(std::string("bytes 0-0/10485760")), 10485760u);
  EXPECT_EQ(content_range_total(std::string("bytes 0-0/*")), std::nullopt);
  // A plus sign before the digits is accepted, but a space there is not.
  EXPECT_EQ(content_range_total(std::string("bytes 0-0/+7")), 7u);
  EXPECT_EQ(content_range_total(std::string("bytes 0-0/ 7")), std::nullopt);
  EXPECT_EQ(content_range_total(std::nullopt), std::nullopt);
  // Twenty nines exceed the 64-bit maximum of 18446744073709551615, so the total counts as unknown
  // and is not wrapped or capped.
  EXPECT_EQ(content_range_total(std::string("bytes 0-0/99999999999999999999")), std::nullopt);

  HttpResponseHead h;
  h.headers = {{"content-length", "1234"}};
  EXPECT_EQ(parse_content_length(h), 1234u);
  // The control byte spoils the whole value; the leading 12 must not be taken as the length.
  h.headers = {{"Content-Length", "12\x01"}};
  EXPECT_EQ(parse_content_length(h), std::nullopt);  // not readable text
  h.headers = {{"X-Other", "1"}};
  EXPECT_EQ(parse_content_length(h), std::nullopt);
}

TEST(HttpHeaders, JudgesTheAnswerToARangedRequest) {
  // For a 206, the start in Content-Range is compared with asked_from: asked from 100, a part at
  // 100 continues, while one at 0 or 101 starts elsewhere. For the other statuses in the table the
  // header changes nothing, so a 200 means the whole file even when it names a range.
  struct Case {
    long status;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> asked_from;
    RangeAnswer want;
  } cases[] = {
      {206, "bytes 100-199/500", 100, RangeAnswer::Continues},
      {206, "bytes 0-499/500", 0, RangeAnswer::Continues},
      {206, "bytes 0-499/500", 100, RangeAnswer::StartsElsewhere},
      {206, "bytes 101-199/500", 100, RangeAnswer::StartsElsewhere},
      {206, "bytes */500", 100, RangeAnswer::StartsElsewhere},         // no start to read
      {206, std::nullopt, 100, RangeAnswer::Continues},                // taken at its word
      {206, "bytes 0-1/2\x01", 100, RangeAnswer::Continues},           // not readable text: as if absent
      {206, "bytes 0-499/500", std::nullopt, RangeAnswer::Continues},  // no Range was sent
      {200, std::nullopt, 100, RangeAnswer::WholeFile},
      {200, "bytes 100-199/500", std::nullopt, RangeAnswer::WholeFile},
      {416, "bytes */500", 100, RangeAnswer::NotSatisfiable},
      {404, std::nullopt, 100, RangeAnswer::OtherStatus},
      {304, std::nullopt, 100, RangeAnswer::OtherStatus},
      {500, "bytes 100-199/500", 100, RangeAnswer::OtherStatus},
  };
  for (const auto& c : cases) {
    HttpResponseHead head;
    head.status = c.status;
    // Without a value the header is left out altogether, which is not the same as sending it
    // empty.
    if (c.content_range) head.headers = {{"content-range", *c.content_range}};
    EXPECT_EQ(judge_range_answer(head, c.asked_from, {}), c.want)
        << c.status << " " << c.content_range.value_or("(none)") << " from " << c.asked_from.value_or(0);
  }
}

// A 206 of another version than the run began with must never be taken for a part of its file.
TEST(HttpHeaders, APartOfAnotherVersionIsToldByItsValidators) {
  const std::string day1 = "Thu, 01 Jan 2026 00:00:00 GMT", day2 = "Fri, 02 Jan 2026 00:00:00 GMT";
  // ETags decide when both sides have one. Otherwise the dates decide if both sides have those, so
  // "A" with day1 against day2 alone is another version. With no pair to compare, as for "A" alone
  // against day2 alone, the part continues. The 200 and 416 rows show that differing ETags matter
  // only to a 206.
  struct Case {
    Validators started;
    Validators answer;
    long status;
    RangeAnswer want;
    // clang-format off
  } cases[] = {
      {{"\"A\"", {}},      {"\"A\"", {}},      206, RangeAnswer::Continues},
      {{"\"A\"", {}},      {"W/\"A\"", {}},    206, RangeAnswer::Continues},     // weak or strong alike, as at a resume
      {{"\"A\"", {}},      {"\"B\"", {}},      206, RangeAnswer::OtherVersion},
      {{"\"A\"", day1},    {"\"A\"", day2},    206, RangeAnswer::Continues},     // the ETags decide
      {{{}, day1},         {{}, day2},         206, RangeAnswer::OtherVersion},
      {{{}, day1},         {{}, " " + day1},   206, RangeAnswer::Continues},
      {{"\"A\"", day1},    {{}, day2},         206, RangeAnswer::OtherVersion},  // the same rule as at a resume
      {{"\"A\"", {}},      {{}, day2},         206, RangeAnswer::Continues},     // dropped from the answer: trusted
      {{"\"A\"", day1},    {{}, {}},           206, RangeAnswer::Continues},
      {{{}, {}},           {"\"B\"", day2},    206, RangeAnswer::Continues},     // nothing to compare with
      {{"\"A\"", {}},      {"\"B\"", {}},      200, RangeAnswer::WholeFile},     // one whole version, whichever
      {{"\"A\"", {}},      {"\"B\"", {}},      416, RangeAnswer::NotSatisfiable},
  };
  // clang-format on
  for (const auto& c : cases) {
    HttpResponseHead head;
    head.status = c.status;
    // The part starts at 100, just where it was asked for, so position cannot be what decides a
    // row.
    head.headers = {{"content-range", "bytes 100-199/500"}};
    if (c.answer.etag) head.headers.emplace_back("ETag", *c.answer.etag);
    if (c.answer.last_modified) head.headers.emplace_back("Last-Modified", *c.answer.last_modified);
    EXPECT_EQ(judge_range_answer(head, 100, c.started), c.want)
        << c.status << " " << c.started.etag.value_or("-") << "/" << c.started.last_modified.value_or("-") << " then "
        << c.answer.etag.value_or("-") << "/" << c.answer.last_modified.value_or("-");
  }
  // Told before the place of the part, which a part of another version does not make right.
  HttpResponseHead elsewhere;
  // Both things are wrong here: the part starts at 0 instead of 100, and its ETag is "B" instead
  // of "A". The version must be the one reported.
  elsewhere.status = 206;
  elsewhere.headers = {{"Content-Range", "bytes 0-99/500"}, {"ETag", "\"B\""}};
  EXPECT_EQ(judge_range_answer(elsewhere, 100, {"\"A\"", {}}), RangeAnswer::OtherVersion);
}

// Outer spaces, a leading W/ and quotes at both ends are removed, even doubled ones. The weak mark
// is case-sensitive: w/"abc" keeps its prefix and inner quote and loses just the last quote. A
// date passes through unchanged.
TEST(HttpHeaders, ValidatorNormalisation) {
  EXPECT_EQ(normalize_etag("W/\"abc\""), "abc");
  EXPECT_EQ(normalize_etag(" \"abc\" "), "abc");
  EXPECT_EQ(normalize_etag("\"\"abc\"\""), "abc");
  EXPECT_EQ(normalize_etag("w/\"abc\""), "w/\"abc");
  EXPECT_EQ(normalize_etag("Tue, 01 Dec 2026 10:00:00 GMT"), "Tue, 01 Dec 2026 10:00:00 GMT");
}

}  // namespace
}  // namespace quilvo
