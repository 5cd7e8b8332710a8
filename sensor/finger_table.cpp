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

int find_table_index(const std::string &name, const table_visitor &visit)
{
    for (int i = 0; i < table_size(); ++i) {
        const std::string entry = name_field_text(g_enrolled_finger_names[i]);
        // The sign alone: the size of a comparison's value depends on where
        // the bytes lie in memory, and the logs that show it must not.
        const int order = entry.compare(name);
        const int cmp = (order > 0) - (order < 0);
        if (visit) {
            visit(i, entry, cmp);
        }
        if (cmp == 0) {
            return i;
        }
    }
    return -1;
}

int find_fid_by_name(const char *name)
{
    const int index = find_table_index(name, [](int i, const std::string &entry, int cmp) {
        printData(reinterpret_cast<const unsigned char *>(g_enrolled_finger_names[i]),
                  NAME_FIELD_SIZE);
        TAVIK_DBG("find_fid_by_name i=%d fpName=%s same=%d.\n", i, entry.c_str(), cmp == 0 ? 1 : 0);
    });
    if (index < 0) {
        TAVIK_DBG("find_fid_by_name not find fid.\n");
        return -1;
    }
    return g_enrolled_finger_ids[index];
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
