#include "enroll_name.h"

#include "sensor_commands.h"
#include "tavik_log.h"

#include <QByteArray>
#include <QVector>

#include <string>

namespace
{

// Compares a candidate with the table entries in order and stops at the first
// equal one; returns whether one was equal. The requested name and the
// numbered candidates log their comparison under different texts.
bool tableHolds(const QByteArray &candidate, bool numbered)
{
    const std::string wanted = candidate.toStdString();
    return find_table_index(wanted, [&](int i, const std::string &stored, int nCmp) {
               TAVIK_DBG("TestDbusService::Enroll() fpName[%d]=%s finger=%s\n", i, stored.c_str(),
                         wanted.c_str());
               if (numbered) {
                   TAVIK_DBG("TestDbusService::Enroll() 1737 nCmp=%d\n", nCmp);
               } else {
                   TAVIK_DBG("TestDbusService::Enroll() nCmp=%d\n", nCmp);
               }
           }) >= 0;
}

// The first two characters (code points, so a character outside the basic
// plane is never cut in half), or the whole name when it is shorter.
QString namePrefix(const QString &finger)
{
    const QVector<uint> codePoints = finger.toUcs4();
    // Through char32_t: Qt 6.8 deprecates fromUcs4 on uint.
    const std::u32string firstTwo(codePoints.cbegin(),
                                  codePoints.cbegin() + qMin(2, codePoints.size()));
    return QString::fromStdU32String(firstTwo);
}

} // namespace

QString chooseEnrollName(const QString &finger, const QByteArrayList &listed)
{
    const auto taken = [&listed](const QByteArray &candidate, bool numbered) {
        return tableHolds(candidate, numbered) || listed.contains(candidate);
    };
    if (!taken(finger.toUtf8(), false)) {
        return finger;
    }
    // The table and the files hold finitely many names, so a free number
    // always comes.
    const QString prefix = namePrefix(finger);
    for (int i = 1;; ++i) {
        const QString strExpName = prefix + QString::number(i);
        const QByteArray candidate = strExpName.toUtf8();
        TAVIK_DBG("TestDbusService::Enroll() strExpName=%s\n", candidate.constData());
        const int nFindNewName = taken(candidate, true) ? 1 : 0;
        TAVIK_DBG("TestDbusService::Enroll() nFindNewName=%d\n", nFindNewName);
        if (nFindNewName == 0) {
            return strExpName;
        }
    }
}
