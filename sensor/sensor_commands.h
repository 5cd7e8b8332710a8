#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum SensorInstruction : uint8_t {
    INS_FPC_ENROLL = 0x70,
    INS_FPC_MATCH = 0x71,
    INS_FPC_DELETE_FINGER = 0x72,
    INS_FPC_GET_SENSOR_INFO = 0x73,
    INS_FPC_GET_ENROLL_IDS = 0x74,
    INS_FPC_IS_TOUCHED = 0x75,
    INS_FPC_RESET_SENSOR = 0x78,
    INS_FPC_CANCEL_ENROLL = 0x79,
};

constexpr int NAME_FIELD_SIZE = 32;
constexpr int MAX_ENROLLED = 10;
constexpr int ENROLL_PAYLOAD_SIZE = 108;
constexpr int ENROLL_ENTRY_SIZE = 33;

extern int32_t g_nSelFid;
extern char g_szRenameBuffer[512];
extern int32_t g_fp_chip_id;
extern int32_t g_sensor_max_fig_cnt;
extern int32_t g_sensor_max_enroll_count;
extern int32_t g_enrolled_cnt;
extern uint8_t g_enrolled_finger_ids[MAX_ENROLLED];
extern char g_enrolled_finger_names[MAX_ENROLLED][NAME_FIELD_SIZE];
extern bool g_bTouched;
extern bool g_bMatchStatus;
extern char s_match_pass_name[NAME_FIELD_SIZE];

int tvfp_reset();
int tvfp_get_sensor_info();
int tvfp_get_enroll_ids();
int tvfp_is_touched(bool *touched);
int tvfp_match();
int tvfp_enroll(int fid, const char *name);
int tvfp_rename(const char *name, const char *new_name);
int tvfp_del_finger(const char *name);
// Deletes the template under a finger id, for a run that knows its slot.
int tvfp_del_fid(int fid);
void tvfp_cancel_enroll(int fid);
int find_fid_by_name(const char *name);
int get_free_fid();

// The one search of the enrolled-finger table: the index of the first valid
// entry whose name (at most its 32 bytes) equals `name` byte for byte, or -1.
// `visit`, when given, sees each entry compared, in table order, with its
// index, its name and the comparison's sign (-1, 0, 1; bytes as unsigned).
using table_visitor = std::function<void(int index, const std::string &entry, int cmp)>;
int find_table_index(const std::string &name, const table_visitor &visit = {});

// Whether the reply to the last command came: a -4, or a reply that never
// came (its frame decodes as all zero), leaves status word 0, which the
// dongle never sends.
bool reply_arrived();
// Whether it came with the status word of success.
bool reply_succeeded();

// The text of a 32-byte name field: up to its first zero byte or all 32 bytes.
// Used wherever a stored name is read (table entries, the matched name).
std::string name_field_text(const char *field);
