/*
 * Checks the ways to get a package without downloading all of it: resuming a cut download, or
 * rebuilding the package from a patch. For a resume, the record of the cut download is read back,
 * its validator goes into the Range request, and the answer must prove to be exactly the missing
 * bytes. For a patch, the URL is derived from the hash of the installed package. When a way fails,
 * its reason becomes a single line that also says what is tried next, and the last tests fix those
 * words.
 */
#include "update/ways.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "limits.hpp"

namespace keelpost::ways {
namespace {

const std::string kUrl = "https://updates.example/quorlan-2.4-latest.jar";
// The URL, the length of the whole file and the validator, quotes included. The length is that of
// the complete package, not of the part already on disk.
const CutDownload kCut{kUrl, 2097152, "\"5f1-package\""};

// What a run writes, the next one reads back as the same cut download.
TEST(Record, ReadsBackWhatIsWritten) {
  EXPECT_EQ(record_text(kCut), "url " + kUrl + "\nlength 2097152\nvalidator \"5f1-package\"\n");
  // The later two records go to the edges: a validator with spaces and no quotes, a URL with a
  // space in it, the largest 64-bit length and a validator of the greatest length kept. A value
  // therefore runs to the end of its line and does not stop at a space.
  for (const CutDownload& cut :
       {kCut, CutDownload{kUrl, 1, "Sun, 06 Nov 1994 08:49:37 GMT"},
        CutDownload{kUrl + "?a b", UINT64_MAX, std::string(limits::kLongestValidator, 'v')}}) {
    EXPECT_EQ(read_record(record_text(cut), cut.url), cut) << record_text(cut);
  }
}

// A record is taken only when it is exactly what a run writes, for this URL: each case differs
// from a good record in one place.
TEST(Record, RefusesAnyOtherText) {
  const std::string good = record_text(kCut);
  // If read_record refused everything, the whole table below would pass; this shows that the
  // unchanged text is accepted.
  ASSERT_TRUE(read_record(good, kUrl));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another URL", record_text({kUrl + ".old", kCut.length, kCut.validator})},
      {"a URL that only starts the same", record_text({kUrl.substr(0, 30), 1, "\"v\""})},
      {"no line break at the end", good.substr(0, good.size() - 1)},
      {"a line after the three", good + "more\n"},
      {"an empty line after the three", good + "\n"},
      {"the lines in another order",
       "length 2097152\nurl " + kUrl + "\nvalidator \"5f1-package\"\n"},
      {"a name misspelt", "url " + kUrl + "\nlenght 2097152\nvalidator \"5f1-package\"\n"},
      {"no space after a name", "url " + kUrl + "\nlength2097152\nvalidator \"5f1-package\"\n"},
      {"two spaces after the url", "url  " + kUrl + "\nlength 2097152\nvalidator \"v\"\n"},
      {"an empty length", "url " + kUrl + "\nlength \nvalidator \"5f1-package\"\n"},
      {"a length that is no number", "url " + kUrl + "\nlength 2MiB\nvalidator \"v\"\n"},
      {"a negative length", "url " + kUrl + "\nlength -1\nvalidator \"v\"\n"},
      {"a length with a sign", "url " + kUrl + "\nlength +1\nvalidator \"v\"\n"},
      {"a length past 64 bits", "url " + kUrl + "\nlength 18446744073709551616\nvalidator \"v\"\n"},
      {"an empty validator", "url " + kUrl + "\nlength 2097152\nvalidator \n"},
      {"a validator with a control character",
       "url " + kUrl + "\nlength 2097152\nvalidator \"a\rb\"\n"},
      {"a validator of a byte past ASCII",
       "url " + kUrl + "\nlength 2097152\nvalidator \"caf\xc3\xa9\"\n"},
      {"a validator longer than any that is kept",
       record_text({kUrl, 1, std::string(limits::kLongestValidator + 1, 'v')})},
      {"line breaks of CR LF", "url " + kUrl + "\r\nlength 2097152\r\nvalidator \"v\"\r\n"},
      {"nothing", ""},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(read_record(text, kUrl)) << what;
}

TEST(Record, APartIsSomeOfTheFileAndNotAll) {
  struct Case {
    std::uint64_t part, length;
    bool is_a_part;
  };
  // The rule is 0 < part < length. Of 2097152 bytes, 1 and 2097151 are parts; 0 leaves nothing to
  // continue from, and 2097152 leaves nothing to ask for. A part longer than the file cannot
  // belong to it.
  for (const Case& c :
       {Case{1, 2, true}, Case{1048576, 2097152, true}, Case{2097151, 2097152, true},
        Case{0, 2097152, false}, Case{2097152, 2097152, false}, Case{2097153, 2097152, false},
        Case{0, 0, false}}) {
    EXPECT_EQ(is_a_part(c.part, c.length), c.is_a_part) << c.part << " of " << c.length;
  }
}

// Only a validator that tells exactly this file from any other asks for the rest of it.
TEST(Validator, OnlyAStrongOneIsSentInIfRange) {
  const std::string date = "Mon, 04 Jan 2027 05:49:42 GMT";
  const std::string minute_before = "Mon, 04 Jan 2027 05:48:42 GMT";
  // 59 seconds before the answer's date, where minute_before is exactly 60; the pair marks the
  // limit, and 60 is still accepted.
  const std::string under_a_minute = "Mon, 04 Jan 2027 05:48:43 GMT";
  const std::string tag = "\"5f1-package\"";
  struct Case {
    const char* what;
    Validators answer;
    std::optional<std::string> sent;
  };
  // Each answer holds its ETag, the date of the file and the answer's own Date, in that order. An
  // ETag that is present decides alone: if it is weak or malformed, nothing is sent, even when the
  // date beside it would do. Without an ETag, the file's date counts only when it is at least a
  // minute older than Date, since a file can change twice within one second and keep the same
  // date. Both dates must parse, because the test is their difference.
  const std::vector<Case> cases = {
      {"a strong ETag", {tag, std::nullopt, std::nullopt}, tag},
      {"a strong ETag before a strong date", {tag, minute_before, date}, tag},
      {"an empty strong ETag", {"\"\"", minute_before, date}, "\"\""},
      {"a weak ETag, and no date in its place", {"W/\"5f1\"", minute_before, date}, std::nullopt},
      {"an ETag without quotes", {"5f1-package", minute_before, date}, std::nullopt},
      {"an ETag with one quote", {"\"", minute_before, date}, std::nullopt},
      {"an ETag that does not end with its quote", {"\"5f1\"x", minute_before, date}, std::nullopt},
      {"an ETag longer than any that is kept",
       {"\"" + std::string(limits::kLongestValidator - 1, 'v') + "\"", std::nullopt, std::nullopt},
       std::nullopt},
      {"an ETag as long as may be kept",
       {"\"" + std::string(limits::kLongestValidator - 2, 'v') + "\"", std::nullopt, std::nullopt},
       "\"" + std::string(limits::kLongestValidator - 2, 'v') + "\""},
      {"an ETag with a line break", {"\"a\nb\"", std::nullopt, std::nullopt}, std::nullopt},
      {"a date a minute before the answer's", {std::nullopt, minute_before, date}, minute_before},
      {"a date a day before the answer's",
       {std::nullopt, "Sun, 03 Jan 2027 05:49:42 GMT", date},
       "Sun, 03 Jan 2027 05:49:42 GMT"},
      {"a date less than a minute before", {std::nullopt, under_a_minute, date}, std::nullopt},
      {"the answer's own date", {std::nullopt, date, date}, std::nullopt},
      {"a date after the answer's", {std::nullopt, date, minute_before}, std::nullopt},
      {"a date and no Date", {std::nullopt, minute_before, std::nullopt}, std::nullopt},
      {"a date that does not read",
       {std::nullopt, "Monday, 04-Jan-27 05:48:42 GMT", date},
       std::nullopt},
      {"a Date that does not read", {std::nullopt, minute_before, "yesterday"}, std::nullopt},
      {"nothing", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  // The length limit includes the two quotes: kLongestValidator - 2 characters between them just
  // fit, and one more is too long. A lone quote both begins and ends with a quote, yet it is no
  // ETag, as it needs two.
  for (const Case& c : cases) EXPECT_EQ(if_range_validator(c.answer), c.sent) << c.what;
}

// Each fact of the answer is checked alone: in every case below, all the others are those of
// exactly the rest.
TEST(Rest, IsTakenOnlyWhenEveryFactOfTheAnswerSaysSo) {
  const CutDownload cut{kUrl, 1000, "\"v\""};
  const std::uint64_t part = 400;
  // With 400 of 1000 bytes on disk, the rest starts at offset 400, ends at 999, as the end is
  // inclusive, and is 1000 - 400 = 600 bytes long.
  const PartAnswer rest{206, "bytes 400-999/1000", 600};
  // Every case below changes one fact of this answer, so their refusals mean something only if the
  // answer itself is taken.
  ASSERT_TRUE(is_the_rest(rest, part, cut));
  // Changes a copy, so one case cannot leak into the next.
  const auto with = [&rest](auto change) {
    PartAnswer answer = rest;
    change(answer);
    return answer;
  };
  // The start matters most: bytes appended from 390 or 401 would repeat or skip some of the file.
  // The text of Content-Range must match exactly, with no sign and no space at the end. A total of
  // '*' and a missing Content-Length are refused too, since an unstated fact proves nothing.
  const std::vector<std::pair<const char*, PartAnswer>> cases = {
      {"status 200", with([](PartAnswer& a) { a.status = 200; })},
      {"status 416", with([](PartAnswer& a) { a.status = 416; })},
      {"another 2xx", with([](PartAnswer& a) { a.status = 204; })},
      {"a start before the part's end",
       with([](PartAnswer& a) { a.content_range = "bytes 390-999/1000"; })},
      {"a start after it", with([](PartAnswer& a) { a.content_range = "bytes 401-999/1000"; })},
      {"the whole file", with([](PartAnswer& a) { a.content_range = "bytes 0-999/1000"; })},
      {"an end before the file's",
       with([](PartAnswer& a) { a.content_range = "bytes 400-998/1000"; })},
      {"an end past it", with([](PartAnswer& a) { a.content_range = "bytes 400-1000/1000"; })},
      {"another total", with([](PartAnswer& a) { a.content_range = "bytes 400-999/1001"; })},
      {"an unknown total", with([](PartAnswer& a) { a.content_range = "bytes 400-999/*"; })},
      {"no Content-Range", with([](PartAnswer& a) { a.content_range.reset(); })},
      {"a Content-Range of no bytes",
       with([](PartAnswer& a) { a.content_range = "bytes */1000"; })},
      {"another unit", with([](PartAnswer& a) { a.content_range = "items 400-999/1000"; })},
      {"no space after the unit",
       with([](PartAnswer& a) { a.content_range = "bytes400-999/1000"; })},
      {"a space at the end", with([](PartAnswer& a) { a.content_range = "bytes 400-999/1000 "; })},
      {"a sign", with([](PartAnswer& a) { a.content_range = "bytes +400-999/1000"; })},
      {"the numbers swapped", with([](PartAnswer& a) { a.content_range = "bytes 400/999-1000"; })},
      {"a longer body", with([](PartAnswer& a) { a.content_length = 601; })},
      {"a shorter body", with([](PartAnswer& a) { a.content_length = 599; })},
      {"a body as long as the file", with([](PartAnswer& a) { a.content_length = 1000; })},
      {"no Content-Length", with([](PartAnswer& a) { a.content_length.reset(); })},
  };
  for (const auto& [what, answer] : cases) EXPECT_FALSE(is_the_rest(answer, part, cut)) << what;
  // A part that is none of the file is never continued, whatever the answer says.
  EXPECT_FALSE(is_the_rest({206, "bytes 0-999/1000", 1000}, 0, cut));
  // The numbers agree with each other here: the rest of a complete file would start at 1000, end
  // at 999 and have 0 bytes. It is refused because a part of 1000 out of 1000 leaves no rest.
  EXPECT_FALSE(is_the_rest({206, "bytes 1000-999/1000", 0}, 1000, cut));
  // For a file of length 0, the last offset, length - 1, wraps round to 18446744073709551615 in
  // unsigned arithmetic. The answer holds that very number, so a check that compared only the
  // numbers would take it.
  EXPECT_FALSE(is_the_rest({206, "bytes 0-18446744073709551615/0", 0}, 0, {kUrl, 0, "\"v\""}));
}

// The patch is named by the first 16 bytes of the installed package's hash, in lower-case hex.
TEST(Patch, IsNamedByTheInstalledPackagesHash) {
  sign::Digest hash{};
  // Multiplying by 17 gives bytes whose two hex digits are equal: 1 gives 0x11 and 15 gives 0xff.
  // A byte that is skipped, repeated or out of order thus shows in the name.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<unsigned char>(i * 17);
  const std::string expected = kUrl + ".patches/00112233445566778899aabbccddeeff.zst";
  EXPECT_EQ(patch_url(kUrl, hash, PatchKind::WholeFile), expected);
  // The kind of patch changes only the ending; the hash part is the same for both.
  EXPECT_EQ(patch_url(kUrl, hash, PatchKind::Jar),
            kUrl + ".patches/00112233445566778899aabbccddeeff.zipd");
  sign::Digest later_differs = hash;
  // This index is the first byte after those in the name, so changing it must leave the URL as it
  // was.
  later_differs[limits::kPatchNameHashBytes] ^= 1;
  EXPECT_EQ(patch_url(kUrl, later_differs, PatchKind::WholeFile), expected);
  sign::Digest last_named_differs = hash;
  // The last byte in the name goes from 0xff to 0x0f, so the name must now end in '0f', which also
  // shows that the leading zero is written.
  last_named_differs[limits::kPatchNameHashBytes - 1] ^= 0xf0;
  EXPECT_EQ(patch_url(kUrl, last_named_differs, PatchKind::WholeFile),
            kUrl + ".patches/00112233445566778899aabbccddee0f.zst");
}

// A 200 answer to a Range request says the file changed only through a validator of the kind
// that was recorded, and one that differs.
TEST(Rest, AWholeAnswerSaysTheFileChangedOnlyWhenItsValidatorDiffers) {
  const std::string tag = "\"5f1-package\"";
  const std::string date = "Sun, 03 Jan 2027 05:49:42 GMT";
  const std::string changed = "the package at '" + kUrl + "' changed since its download was cut";
  const std::string whole = "the cut download of '" + kUrl +
                            "' cannot be resumed: the server "
                            "sent the whole file instead of the rest";
  struct Case {
    const char* what;
    std::string recorded;
    Validators answer;
    // A reference to one of the two texts above, which therefore have to outlive the cases.
    const std::string& said;
  };
  // The recorded validator picks what is compared: a recorded ETag is held against the answer's
  // ETag, and a recorded date against its date. So the same ETag with a new date does not count as
  // a change, nor does the same date with a new ETag. If the answer lacks the recorded kind, there
  // is nothing to compare, and the text says only that the whole file was sent.
  const std::vector<Case> cases = {
      {"another ETag", tag, {"\"6a2-package\"", date, std::nullopt}, changed},
      {"the same ETag", tag, {tag, "Mon, 04 Jan 2027 05:49:42 GMT", std::nullopt}, whole},
      {"no ETag", tag, {std::nullopt, "Mon, 04 Jan 2027 05:49:42 GMT", std::nullopt}, whole},
      {"another date",
       date,
       {std::nullopt, "Mon, 04 Jan 2027 05:49:42 GMT", std::nullopt},
       changed},
      {"the same date", date, {"\"6a2-package\"", date, std::nullopt}, whole},
      {"no date", date, {"\"6a2-package\"", std::nullopt, std::nullopt}, whole},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_instead_of_rest(kUrl, c.recorded, c.answer), c.said) << c.what;
  }
}

// Every fallback line, with a URL from version.txt that holds what a terminal would obey: one
// line on standard error, every control character written out, the URL cut where every quoted
// text is.
TEST(Fallback, EveryLineIsOneLineWithItsControlCharactersWrittenOut) {
  // Holds a line break, which would split the message in two, and the escape sequence that clears
  // a terminal's screen.
  const std::string url = "https://updates.example/quorlan-2.4\n\x1b[2J-latest.jar";
  const std::string shown = "'https://updates.example/quorlan-2.4\\n\\x1b[2J-latest.jar'";
  const std::string tail = "; downloading the whole package\n";
  // These are reasons alone, without the closing words or the line break. A refused rest with
  // status 206 is described as another part, because the status itself was right; with 416 the
  // status is named. Messages passed in from elsewhere are escaped as well: the line break at the
  // end of a download error is shown as \n and not dropped, and a URL inside a refusal, where it
  // has no quotes, is written out the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {whole_instead_of_rest(url, "\"a\"", {"\"b\"", std::nullopt, std::nullopt}),
       "the package at " + shown + " changed since its download was cut"},
      {whole_instead_of_rest(url, "\"a\"", {"\"a\"", std::nullopt, std::nullopt}),
       "the cut download of " + shown +
           " cannot be resumed: the server sent the whole file "
           "instead of the rest"},
      {cannot_resume(url, rest_refused(206)),
       "the cut download of " + shown +
           " cannot be resumed: the server sent another part than "
           "the rest"},
      {cannot_resume(url, rest_refused(416)),
       "the cut download of " + shown + " cannot be resumed: the server answered 416"},
      {cannot_resume(url, rest_broke_off("Error while downloading file: reset\n")),
       "the cut download of " + shown +
           " cannot be resumed: the rest did not arrive: Error "
           "while downloading file: reset\\n"},
      {patch_request_failed(PatchKind::WholeFile, url, "Connection refused\r"),
       "no patch for the installed package: the request for " + shown +
           " failed: Connection refused\\r"},
      {patch_not_served(PatchKind::WholeFile, url, 404),
       "no patch for the installed package: " + shown + " answered 404"},
      {patch_not_smaller(PatchKind::WholeFile, url),
       "no patch for the installed package: " + shown + " is no smaller than the package"},
      {patch_not_fetched(PatchKind::WholeFile, "Error while downloading file: reset\x07"),
       "the patch could not be fetched: Error while downloading file: reset\\x07"},
      {patch_not_applied(PatchKind::WholeFile, url, patch_failure({patch::Failure::Truncated, ""})),
       "the patch from " + shown + " could not be applied: it ends before its frame does"},
      {resumed_refused("the package from " + url + " is older"),
       "the resumed download: the package from https://updates.example/quorlan-2.4\\n\\x1b[2J"
       "-latest.jar is older"},
      {patched_refused("x\ty"), "the package rebuilt from the patch: x\\ty"},
      {patch_not_served(PatchKind::Jar, url, 404),
       "no jar patch for the installed package: " + shown + " answered 404"},
      {patch_not_applied(PatchKind::Jar, url, "it is not a jar patch"),
       "the jar patch from " + shown + " could not be applied: it is not a jar patch"},
      {jar_patched_refused("x\ty"), "the package rebuilt from the jar patch: x\\ty"},
  };
  // Each reason must fit both endings: fallback_line says that the whole package is downloaded,
  // next_patch_line that the whole-file patch is asked for next. Both add the line's only real
  // line break.
  for (const auto& [why, line] : cases) {
    EXPECT_EQ(fallback_line(why), line + tail) << line;
    EXPECT_EQ(next_patch_line(why), line + "; asking for the whole-file patch\n") << line;
  }
  // A long URL is cut as every quoted text is, so that the line stays readable.
  const std::string long_url = "https://updates.example/" + std::string(1000, 'x');
  // The URL is 24 characters plus 1000, hence the 1024 bytes in the text. The cut and the count
  // stand inside the quotes, and the reason after them is still shown in full.
  EXPECT_EQ(fallback_line(cannot_resume(long_url, "why")),
            "the cut download of '" + long_url.substr(0, limits::kMaxQuotedBytes) +
                "... (1024 bytes)' cannot be resumed: why" + tail);
}

}  // namespace
}  // namespace keelpost::ways
