// The process-wide variables of the frame exchange and the command set. They
// live apart from the code that fills them so that the reply decoding can be
// built on its own (tests, fuzzers) without libusb.
#include "frame_exchange.h"
#include "sensor_commands.h"

char g_cIns = 0;
int32_t g_nSyscRunning = 0;
int64_t g_llStatus = 0;

int32_t g_nSelFid = -1;
char g_szRenameBuffer[512] = {};
int32_t g_fp_chip_id = 0;
int32_t g_sensor_max_fig_cnt = 0;
int32_t g_sensor_max_enroll_count = 0;
int32_t g_enrolled_cnt = 0;
uint8_t g_enrolled_finger_ids[MAX_ENROLLED] = {};
char g_enrolled_finger_names[MAX_ENROLLED][NAME_FIELD_SIZE] = {};
bool g_bTouched = false;
bool g_bMatchStatus = false;
char s_match_pass_name[NAME_FIELD_SIZE] = {};
