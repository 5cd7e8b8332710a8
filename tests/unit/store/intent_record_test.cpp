// The change records as bytes: each kind reads back as written, records
// written by earlier builds still read, anything else is not taken for a
// record, and the largest record the bounds allow stays within what the
// reader takes.
#include "finger_file.h"
#include "intent_record.h"

#include <gtest/gtest.h>

#include <ostream>

namespace
{

bool same(const Intent &a, const Intent &b)
{
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto *x = std::get_if<EnrollIntent>(&a)) {
        const auto &y = std::get<EnrollIntent>(b);
        return x->id == y.id && x->name == y.name;
    }
    if (const auto *x = std::get_if<DeleteIntent>(&a)) {
        const auto &y = std::get<DeleteIntent>(b);
        return x->id == y.id && x->fileNames == y.fileNames && x->dongleNames == y.dongleNames;
    }
    const auto &x = std::get<RenameIntent>(a);
    const auto &y = std::get<RenameIntent>(b);
    return x.id == y.id && x.from == y.from && x.to == y.to;
}

// Names the file format or the dongle take as they come: blanks, line
// breaks, percent signs, bytes that are not UTF-8, nothing at all.
const QByteArray kOdd[] = {"a b", "line\nbreak", "100%", "%41", "\xff\xfe", "", "k=v"};

TEST(IntentRecord, EveryKindReadsBackAsWritten)
{
    std::vector<Intent> intents;
    for (const QByteArray &odd : kOdd) {
        intents.push_back(EnrollIntent{"u " + odd, odd});
        intents.push_back(DeleteIntent{odd, {odd, "b", odd}, {odd}});
        intents.push_back(RenameIntent{"u", odd, odd + "x"});
    }
    intents.push_back(DeleteIntent{"", {}, {}});
    for (const Intent &intent : intents) {
        const QByteArray text = encodeIntent(intent);
        const std::optional<Intent> back = decodeIntent(text);
        ASSERT_TRUE(back.has_value()) << text.toStdString();
        EXPECT_TRUE(same(intent, *back)) << text.toStdString();
    }
}

TEST(IntentRecord, RecordsOfEarlierBuildsStillRead)
{
    // Every key was written for every kind, unused ones empty.
    const struct {
        QByteArray text;
        Intent intent;
    } cases[] = {
        {"kind enroll\nid u\nname n\nnew \non-dongle 0\n", EnrollIntent{"u", "n"}},
        {"kind delete\nid u\nname \nnew \nfile a\nfile %20\ndongle a\non-dongle 0\n",
         DeleteIntent{"u", {"a", " "}, {"a"}}},
        {"kind delete\nid \nname \nnew \ndongle x\non-dongle 0\n", DeleteIntent{"", {}, {"x"}}},
        {"kind rename\nid u\nname a\nnew D%C3%A4umling\non-dongle 1\n",
         RenameIntent{"u", "a", "D\xC3\xA4umling"}},
    };
    for (const auto &c : cases) {
        const std::optional<Intent> read = decodeIntent(c.text);
        ASSERT_TRUE(read.has_value()) << c.text.toStdString();
        EXPECT_TRUE(same(c.intent, *read)) << c.text.toStdString();
    }
}

TEST(IntentRecord, WhatNoBuildWroteIsNoRecord)
{
    for (const QByteArray &text : {
             QByteArray(),
             QByteArray("id u\nname n\n"),           // no kind
             QByteArray("kind unknown\nid u\n"),     // a kind no build knows
             QByteArray("kind enroll\nid u\nx 1\n"), // a key no build wrote
             QByteArray("kind enroll\nid\n"),        // a line without its blank
         }) {
        EXPECT_FALSE(decodeIntent(text).has_value()) << text.toStdString();
    }
}

// A delete-all takes every entry of the user's file twice; whatever a file
// within its bound holds, its record is one the reader takes whole.
TEST(IntentRecord, LargestDeleteAllReadsBack)
{
    const QByteArray id(kMaxIdBytes, '\xff');
    const auto fullFile = [](const QByteArray &name) {
        QByteArrayList entries{name};
        while ((entries.join(' ') + ' ' + name).size() <= kMaxFingerFileBytes) {
            entries.append(name);
        }
        return entries;
    };
    const QByteArray umlauts = QByteArray("\xC3\xA4").repeated(16);
    for (const QByteArray &name : {QByteArray(), QByteArray("\xff"), umlauts, QByteArray("a")}) {
        const QByteArrayList entries = fullFile(name);
        ASSERT_LE(entries.join(' ').size(), kMaxFingerFileBytes);
        const Intent intent = DeleteIntent{id, entries, entries};
        const QByteArray text = encodeIntent(intent);
        EXPECT_LE(text.size(), kMaxRecordBytes) << entries.size() << " entries";
        const std::optional<Intent> back = decodeIntent(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(same(intent, *back));
    }
}

} // namespace
