// Lookups in the enrolled-finger table as the last enrolled-id reply left it.
#include "sensor_commands.h"

#include "frame_codec.h"
#include "tavik_log.h"

#include <algorithm>
#include <cstring>

namespace
{

// The number of valid entries, kept inside the table whatever the count says.
int table_size()
{
    return std::clamp<int>(g_enrolled_cnt, 0, MAX_ENROLLED);
}

} // namespace

std::string name_field_text(const char *field)
{
    return std::string(field, strnlen(field, NAME_FIELD_SIZE));
}

int find_fid_by_name(const char *name)
{
    const std::string wanted(name);
    for (int i = 0; i < table_size(); ++i) {
        const std::string entry = name_field_text(g_enrolled_finger_names[i]);
        printData(reinterpret_cast<const unsigned char *>(g_enrolled_finger_names[i]),
                  NAME_FIELD_SIZE);
        const bool same = entry == wanted;
        TAVIK_DBG("find_fid_by_name i=%d fpName=%s same=%d.\n", i, entry.c_str(), same ? 1 : 0);
        if (same) {
            return g_enrolled_finger_ids[i];
        }
    }
    TAVIK_DBG("find_fid_by_name not find fid.\n");
    return -1;
}

int get_free_fid()
{
    const int count = table_size();
    if (count <= 0) {
        return 0;
    }
    const uint8_t *ids = g_enrolled_finger_ids;
    // The service hands out finger ids 0 to 9, one per table slot.
    for (int fid = 0; fid < MAX_ENROLLED; ++fid) {
        if (std::find(ids, ids + count, fid) == ids + count) {
            TAVIK_DBG("fet_free_fid end. nFreeFid=%d.\n", fid);
            return fid;
        }
    }
    return -1;
}
