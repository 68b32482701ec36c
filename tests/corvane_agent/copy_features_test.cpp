// Which of -H -S -A -X a copy uses: what each rsync's --version says it
// can do, what the destination file system took from the probe, and the
// one warning line that says what is left out and why.
#include "corvane_agent/rsync/copy_features.h"

#include <gtest/gtest.h>

namespace corvane_agent {
namespace {

using Words = std::vector<std::string>;

// The list wraps over several lines and holds near neighbours of the words that matter, such as
// ACL-at beside ACLs and hardlink-specials beside hardlinks. The parser must still read 3.5.0 as 3
// and 5 with all three flags true.
const std::string kRsync35 =
    "rsync  version 3.5.0  protocol version 32\n"
    "Copyright (C) 1996-2026 by Andrew Tridgell, Wayne Davison, and others.\n"
    "Web site: https://rsync.samba.org/\n"
    "Capabilities:\n"
    "    64-bit files, 64-bit inums, 64-bit timestamps, 64-bit long ints,\n"
    "    socketpairs, symlinks, symtimes, hardlinks, hardlink-specials,\n"
    "    hardlink-symlinks, IPv6, atimes, batchfiles, inplace, append, ACLs,\n"
    "    ACL-at, xattrs, optional secluded-args, iconv, prealloc, stop-at,\n"
    "    no crtimes\n";
// Lists the capabilities in another order than 3.5.0 does, and the same three flags are expected,
// so the result must not depend on a word's place in the list.
const std::string kRsync306 =
    "rsync  version 3.0.6  protocol version 30\n"
    "Capabilities:\n"
    "    64-bit files, 64-bit inums, 64-bit timestamps, 64-bit long ints,\n"
    "    socketpairs, hardlinks, symlinks, IPv6, batchfiles, inplace,\n"
    "    append, ACLs, xattrs, iconv, symtimes\n";
// The words ACLs and xattrs do appear here, but behind "no". A plain search for the word would
// turn a denied capability into a supported one.
const std::string kRsync31Bare =
    "rsync  version 3.1.3  protocol version 31\n"
    "Capabilities:\n"
    "    64-bit files, 64-bit inums, 64-bit timestamps, 64-bit long ints,\n"
    "    socketpairs, hardlinks, symlinks, IPv6, batchfiles, inplace,\n"
    "    append, no ACLs, no xattrs, iconv, symtimes, prealloc\n";
// The old layout: the list starts on the line of the heading, hard links is two words, and ACLs
// and xattrs are not mentioned at all. Silence must count as not supported, just like an explicit
// "no".
const std::string kRsync269 =
    "rsync  version 2.6.9  protocol version 29\n"
    "Capabilities: 64-bit files, socketpairs, hard links, symlinks, batchfiles,\n"
    "              inplace, IPv6, 64-bit system inums, 64-bit internal inums\n";

TEST(CopyFeatures, VersionTexts) {
  const struct {
    std::string text;
    RsyncBuild build;
  } cases[] = {
      {kRsync35, {"3.5.0", 3, 5, true, true, true}},
      {kRsync306, {"3.0.6", 3, 0, true, true, true}},
      {kRsync31Bare, {"3.1.3", 3, 1, true, false, false}},
      {kRsync269, {"2.6.9", 2, 6, true, false, false}},
      {"bash: rsync: command not found\n", {}},
      {"", {}},
  };
  // Compares whole builds. A shell's error text and an empty text both have to give the
  // value-initialized RsyncBuild, which the next test uses as the unknown rsync.
  for (const auto& c : cases) EXPECT_EQ(parse_rsync_version(c.text), c.build) << c.text;
}

TEST(CopyFeatures, OptionsAndTheWarning) {
  const RsyncBuild full = parse_rsync_version(kRsync35);
  const RsyncBuild bare = parse_rsync_version(kRsync31Bare);
  const RsyncBuild old = parse_rsync_version(kRsync269);
  const struct {
    RsyncBuild here, there;
    // An empty pair of braces means nothing is known against the destination, so it leaves out
    // nothing. With {false, true} the ACLs are refused, and -A goes although both rsyncs support
    // it.
    DestinationAcceptance accepts;
    Words options;
    std::string warning;
  } cases[] = {
      {full, full, {true, true}, {"-H", "-S", "-A", "-X"}, ""},
      {full, full, {}, {"-H", "-S", "-A", "-X"}, ""},
      {full,
       full,
       {false, true},
       {"-H", "-S", "-X"},
       "the copy into /mnt/sysdisk leaves out -A (ACLs are lost; the group bits show the ACL mask): the "
       "destination file system does not accept ACLs"},
      {full,
       bare,
       {},
       {"-H", "-S"},
       "the copy into /mnt/sysdisk leaves out -A (ACLs are lost; the group bits show the ACL mask): the "
       "destination's rsync 3.1.3 does not support it; -X (extended attributes and file capabilities are lost): "
       "the destination's rsync 3.1.3 does not support it"},
      {old,
       full,
       {},
       {"-H", "-S"},
       "the copy into /mnt/sysdisk leaves out -A (ACLs are lost; the group bits show the ACL mask): this "
       "machine's rsync 2.6.9 does not support it; -X (extended attributes and file capabilities are lost): this "
       "machine's rsync 2.6.9 does not support it"},
      {full,
       RsyncBuild{},
       {},
       {},
       "the copy into /mnt/sysdisk leaves out -H (hard links arrive as separate files): the destination's rsync "
       "(unknown) does not support it; -S (holes are written as zeros): the destination's rsync (unknown) does not "
       "support it; -A (ACLs are lost; the group bits show the ACL mask): the destination's rsync (unknown) does "
       "not support it; -X (extended attributes and file capabilities are lost): the destination's rsync "
       "(unknown) does not support it"},
  };
  // The options and the warning are checked from one decision, so they cannot drift apart: an
  // option missing from the first must be explained in the second, in the order -H, -S, -A, -X.
  for (const auto& c : cases) {
    const CopyFeatures features = decide_copy_features(c.here, c.there, c.accepts);
    EXPECT_EQ(features.options(), c.options) << c.warning;
    // With nothing left out the result is compared as an empty string, so the table needs no
    // separate mark for "no warning".
    EXPECT_EQ(copy_features_warning("/mnt/sysdisk", features).value_or(""), c.warning);
  }
}

}  // namespace
}  // namespace corvane_agent
