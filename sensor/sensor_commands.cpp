// placeholder: replaced by the sensor link implementation
#include "sensor_commands.h"
int32_t g_nSelFid = -1;
char g_szRenameBuffer[512];
int32_t g_fp_chip_id, g_sensor_max_fig_cnt, g_sensor_max_enroll_count, g_enrolled_cnt;
uint8_t g_enrolled_finger_ids[MAX_ENROLLED];
char g_enrolled_finger_names[MAX_ENROLLED][NAME_FIELD_SIZE];
bool g_bTouched, g_bMatchStatus;
char s_match_pass_name[NAME_FIELD_SIZE];
int tvfp_reset() { return -4; }
int tvfp_get_sensor_info() { return -4; }
int tvfp_get_enroll_ids() { return -4; }
int tvfp_is_touched(bool *) { return -4; }
int tvfp_match() { return -4; }
int tvfp_enroll(int, const char *) { return -4; }
int tvfp_rename(const char *, const char *) { return -4; }
int tvfp_del_finger(const char *) { return -4; }
void tvfp_cancel_enroll(int) {}
int find_fid_by_name(const char *) { return -1; }
int get_free_fid() { return -1; }
std::string name_field_text(const char *) { return {}; }
