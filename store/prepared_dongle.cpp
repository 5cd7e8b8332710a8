/*
 * Brings the dongle to a Ready state for one request, then runs its dongle halves. open() takes
 * the sensor link and checks that a dongle is present. It then prepares the dongle (reset,
 * optional sensor information, finger table read) and settles pending records through
 * settlePendingIntents, which calls back into readTable and the template commands on this same
 * object. m_tableRead gates every template command. Each sent command clears it, so the next one
 * needs readTable() again.
 */
#include "prepared_dongle.h"

#include "frame_exchange.h"
#include "intent_record.h"
#include "intent_recovery.h"
#include "sensor_commands.h"
#include "tavik_log.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <libusb.h>

#include <cstdio>

namespace
{

// One formatted write, as every log line; the text is the flow's.
void logStep(int line, const char *text, int ret)
{
    // A flow that gives no text for a step (fpInit may be nullptr) logs nothing for it.
    if (!text) {
        return;
    }
    char message[256];
    // The text is a format with one %d that takes the result; a longer message is cut to 255
    // bytes.
    std::snprintf(message, sizeof message, text, ret);
    std::fprintf(stderr, "%stavik[%d] %s", tavik::prefix(tavik::Level::Debug), line, message);
}

} // namespace

PreparedDongle::PreparedDongle(const PreparationTexts &texts) : m_texts(texts) {}

PreparedDongle::State PreparedDongle::open(Settling settling)
{
    if (m_state != State::Closed) {
        return m_state;
    }
    m_use.emplace(kWorkerReleaseWait);
    if (!m_use->acquired()) {
        return m_state = State::Busy;
    }
    if (fp_only_check_exist() != 0) {
        return m_state = State::NoDevice;
    }
    // WhenPending with no record gives Ready without preparing, so m_tableRead stays false and
    // template commands answer Unconfirmed until readTable() succeeds.
    if (settling == Settling::WhenPending && !intentsPending()) {
        return m_state = State::Ready;
    }
    if (!prepare()) {
        return m_state = State::Failed;
    }
    m_state = State::Ready;
    // Ready means a table read too: requests look names up in it.
    if (!settlePendingIntents(*this) || (!m_tableRead && !readTable("PreparedDongle::open()"))) {
        m_state = State::Failed;
    }
    return m_state;
}

bool PreparedDongle::prepare()
{
    int ret = fp_init();
    logStep(__LINE__, m_texts.fpInit, ret);
    if (ret != 0) {
        return false;
    }
    ret = tvfp_reset();
    logStep(__LINE__, m_texts.reset, ret);
    if (ret != 0) {
        return false;
    }
    if (m_texts.sensorInfo) {
        ret = tvfp_get_sensor_info();
        logStep(__LINE__, m_texts.sensorInfo, ret);
        if (ret != 0) {
            return false;
        }
    }
    ret = tvfp_get_enroll_ids();
    logStep(__LINE__, m_texts.table, ret);
    // A zero return alone does not count: the reply must carry the success status too.
    m_tableRead = ret == 0 && reply_succeeded();
    return m_tableRead;
}

bool PreparedDongle::readTable(const char *who)
{
    const int ret = tvfp_get_enroll_ids();
    TAVIK_DBG("%s. tvfp_get_enroll_ids ret=%d.\n", who, ret);
    m_tableRead = ret == 0 && reply_succeeded();
    // Return 0 but no success status: the exchange went through and the dongle refused the table,
    // so its status word is logged.
    if (ret == 0 && !m_tableRead) {
        TAVIK_ERR("%s. finger table not read: status=0x%llx.\n", who,
                  static_cast<unsigned long long>(g_llStatus));
    }
    return m_tableRead;
}

bool PreparedDongle::holds(const QByteArray &name) const
{
    // Without a table read, every name counts as not held.
    return m_tableRead && find_table_index(name.toStdString()) >= 0;
}

void PreparedDongle::resetAndReadInfo(const char *who)
{
    int ret = tvfp_reset();
    TAVIK_DBG("%s. tvfp_reset ret=%d.\n", who, ret);
    ret = tvfp_get_sensor_info();
    TAVIK_DBG("%s. tvfp_get_sensor_info ret=%d.\n", who, ret);
}

PreparedDongle::Sent PreparedDongle::deleteTemplate(const QByteArray &name, const char *who)
{
    // Without a table read nothing is sent, and the answer is Unconfirmed, never NotThere.
    if (!m_tableRead) {
        return Sent::Unconfirmed;
    }
    const int ret = tvfp_del_finger(name.constData());
    TAVIK_DBG("%s. tvfp_del_finger ret=%d.\n", who, ret);
    return sent(ret);
}

PreparedDongle::Sent PreparedDongle::renameTemplate(const QByteArray &from, const QByteArray &to,
                                                    const char *who)
{
    if (!m_tableRead) {
        return Sent::Unconfirmed;
    }
    const int ret = tvfp_rename(from.constData(), to.constData());
    TAVIK_DBG("%s. tvfp_rename ret=%d.\n", who, ret);
    return sent(ret);
}

PreparedDongle::Sent PreparedDongle::sent(int ret)
{
    // -1: nothing was sent; the table read holds no template of the name (or
    // the new name does not fit a name field).
    if (ret == -1) {
        return Sent::NotThere;
    }
    // A sent command can change the table, so it must be read again before the next command.
    m_tableRead = false;
    // Done needs both a zero return and an arrived reply; for example, return 0 with no reply
    // gives Unconfirmed.
    return ret == 0 && reply_arrived() ? Sent::Done : Sent::Unconfirmed;
}
