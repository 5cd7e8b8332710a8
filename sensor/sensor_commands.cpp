/*
 * Wraps each sensor instruction in a function that stages what it needs before tvfp_cmd runs it.
 * The finger id goes into g_nSelFid and a name into g_szRenameBuffer. Name-based calls first look
 * up the finger id in the table left by the last enrolled-id reply. Results are read afterwards
 * from the globals the reply decoder fills.
 */
#include "sensor_commands.h"

#include "frame_exchange.h"
#include "tavik_log.h"

#include <cstring>

namespace
{

// Zero-fills the name buffer, then stores the name at its start; a name
// longer than the 32-byte field is refused (-1) and leaves the buffer zero.
int fill_rename_buffer(const char *name)
{
    std::memset(g_szRenameBuffer, 0, sizeof(g_szRenameBuffer));
    const size_t length = strnlen(name, NAME_FIELD_SIZE + 1);
    if (length > NAME_FIELD_SIZE) {
        TAVIK_WRN("fill_rename_buffer name too long.\n");
        return -1;
    }
    std::memcpy(g_szRenameBuffer, name, length);
    return 0;
}

} // namespace

int tvfp_reset()
{
    return tvfp_cmd(INS_FPC_RESET_SENSOR);
}

int tvfp_get_sensor_info()
{
    return tvfp_cmd(INS_FPC_GET_SENSOR_INFO);
}

int tvfp_get_enroll_ids()
{
    const int ret = tvfp_cmd(INS_FPC_GET_ENROLL_IDS);
    // Also stops at MAX_ENROLLED, so a count beyond the table's ten slots never indexes past them.
    for (int i = 0; i < g_enrolled_cnt && i < MAX_ENROLLED; ++i) {
        TAVIK_DBG("tvfp_get_enroll_ids i=%d fpName=%s\n", i,
                  name_field_text(g_enrolled_finger_names[i]).c_str());
    }
    return ret;
}

int tvfp_is_touched(bool *touched)
{
    const int ret = tvfp_cmd(INS_FPC_IS_TOUCHED);
    *touched = g_bTouched;
    TAVIK_DBG("tvfp_is_touched end. g_bTouched=%d ret=%d\n", g_bTouched ? 1 : 0, ret);
    return ret;
}

int tvfp_match()
{
    // Cleared first, so a match whose reply reports no success reads as no match with an empty
    // name.
    g_bMatchStatus = false;
    std::memset(s_match_pass_name, 0, sizeof(s_match_pass_name));
    return tvfp_cmd(INS_FPC_MATCH);
}

int tvfp_enroll(int fid, const char *name)
{
    TAVIK_DBG("tvfp_enroll fid=%d.\n", fid);
    // g_nSelFid is set even when the name is then refused.
    g_nSelFid = fid;
    if (fill_rename_buffer(name) != 0) {
        return -1;
    }
    return tvfp_cmd(INS_FPC_ENROLL);
}

// A rename is an enroll instruction sent with the finger's existing id and the new name in the
// buffer. A name missing from the table gives -1 and sends nothing.
int tvfp_rename(const char *name, const char *new_name)
{
    const int fid = find_fid_by_name(name);
    if (fid < 0) {
        return -1;
    }
    g_nSelFid = fid;
    TAVIK_DBG("tvfp_rename g_nSelFid=%d.\n", g_nSelFid);
    if (fill_rename_buffer(new_name) != 0) {
        return -1;
    }
    TAVIK_DBG("tvfp_rename g_szRenameBuffer=%s.\n", g_szRenameBuffer);
    return tvfp_cmd(INS_FPC_ENROLL);
}

int tvfp_del_finger(const char *name)
{
    const int fid = find_fid_by_name(name);
    if (fid < 0) {
        return -1;
    }
    return tvfp_del_fid(fid);
}

int tvfp_del_fid(int fid)
{
    g_nSelFid = fid;
    TAVIK_DBG("tvfp_del_finger g_nSelFid=%d.\n", g_nSelFid);
    return tvfp_cmd(INS_FPC_DELETE_FINGER);
}

void tvfp_cancel_enroll(int fid)
{
    g_nSelFid = fid;
    TAVIK_DBG("tvfp_cancel_enroll g_nSelFid=%d.\n", g_nSelFid);
    tvfp_cmd(INS_FPC_CANCEL_ENROLL);
}

bool reply_arrived()
{
    // Status 0 is read as no reply.
    return g_llStatus != 0;
}

bool reply_succeeded()
{
    return g_llStatus == SW_SUCCESS;
}
