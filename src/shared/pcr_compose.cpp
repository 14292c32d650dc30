/*
 * Turns one command text into one outgoing message. The part before the colon becomes the return
 * value, and each name after it goes to the caller's look-up, which appends to the caller's buffer
 * and advances a running size. The gathered bytes are copied into a record and sent only once the
 * whole list has resolved, so a failed name sends nothing. lookup_unitset is one such look-up,
 * going from name to unit set to measured values.
 */
#include "pcr_compose.h"

#include <cstring>

#include <trustbus/host.h>

namespace {

// Gathering beyond the buffer, or a field beyond its buffer, refuses the whole command.
int refuse(const char *module, const char *first_field, const char *why) {
    print_velkerr("%s: pcrwrite %.32s refused: %s", module, first_field, why);
    return TB_EINVAL;
}

}  // namespace

int compose_pcrwrite(void *sub_proc, void *recv_msg, const char *module, BYTE *buf,
                     compose_lookup lookup) {
    record_GENERAL_RETURN_STRING *input = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&input), 0);
    if (ret < 0) return ret;
    if (!input || !input->return_value) return TB_EINVAL;
    const char *text = input->return_value;

    auto data = static_cast<record_GENERAL_RETURN_BINDATA *>(Talloc0(sizeof(record_GENERAL_RETURN_BINDATA)));
    auto output = static_cast<record_GENERAL_RETURN_STRING *>(Talloc0(sizeof(record_GENERAL_RETURN_STRING)));
    if (!data || !output) return TB_ENOMEM;

    char temp_str[COMPOSE_FIELD_SIZE];
    int len = Getfiledfromstr(temp_str, text, ':', COMPOSE_FIELD_SIZE);
    if (len < 0) {
        char head[COMPOSE_FIELD_SIZE + 1] = {0};
        std::memcpy(head, text, strnlen(text, COMPOSE_FIELD_SIZE));
        return refuse(module, head, "its first field is longer than 31 characters");
    }
    output->name = dup_str("pcrwrite", 0);
    output->return_value = dup_str(temp_str, 0);
    data->name = dup_str("pcr_data", 0);
    char first_field[COMPOSE_FIELD_SIZE];
    // The loop below reuses temp_str for each name, so the first field is saved here for its error
    // line.
    std::memcpy(first_field, temp_str, sizeof first_field);
    // Without a colon the end of the text closes the first field and the list is empty.
    int offset = text[len] == ':' ? len + 1 : len;

    int size = 0;
    for (;;) {
        // With "P:a|b" the offset starts at 2, moves to 4 past the bar, then to 5 at the end of
        // the text, where an empty field ends the loop. An empty name ends it too, so "P:a||b"
        // stops after a.
        len = Getfiledfromstr(temp_str, text + offset, '|', COMPOSE_FIELD_SIZE);
        if (len < 0) {
            refuse(module, first_field, "a name is longer than 31 characters");
            return len;
        }
        if (len == 0) break;
        offset += text[offset + len] == '|' ? len + 1 : len;
        ret = lookup(module, temp_str, buf, &size, COMPOSE_BUFFER_SIZE);
        if (ret < 0) return ret;
    }
    data->size = size;

    data->bindata = static_cast<BYTE *>(Talloc0(data->size));
    if (!data->bindata) return TB_ENOMEM;
    if (size > 0) std::memcpy(data->bindata, buf, size_t(size));

    void *msg = message_create(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, recv_msg);
    if (!msg) return TB_EINVAL;
    ret = message_add_record(msg, output);
    if (ret < 0) return ret;
    message_add_expand_data(msg, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_BINDATA, data);
    ret = ex_module_sendmsg(sub_proc, msg);
    return ret < 0 ? TB_EINVAL : ret;
}

int lookup_unitset(const char *module, const char *name, BYTE *buf, int *size, int capacity) {
    DB_RECORD *set = memdb_find_first(DTYPE_SYSTEM_ENTITY, SUBTYPE_SYSTEM_ENTITY_UNIT_SET, "name", name);
    if (!set) {
        print_velkerr("%s: can't find policy %s", module, name);
        return TB_EINVAL;
    }
    auto unit_set = static_cast<record_SYSTEM_ENTITY_UNIT_SET *>(set->record);
    DB_RECORD *found = memdb_find_first(DTYPE_INTEGRITY_COLLECT, SUBTYPE_INTEGRITY_COLLECT_UNITSET_MEASURE,
                                        "unitset_uuid", unit_set->uuid);
    if (!found) {
        print_velkerr("%s: can't find measure value %s", module, name);
        return TB_EINVAL;
    }
    auto measure = static_cast<record_INTEGRITY_COLLECT_UNITSET_MEASURE *>(found->record);
    // A negative count would pass the capacity check below and move *size backwards; a count of
    // zero needs no data and adds nothing.
    if (measure->num < 0 || (measure->num > 0 && !measure->measure_value)) {
        print_velkerr("%s: bad measure value %s: %d values at %s", module, name, measure->num,
                      measure->measure_value ? "data" : "no data");
        return TB_EINVAL;
    }
    // Dividing the room left avoids overflow in num * 32: with capacity 512 and 448 bytes used,
    // two values still fit and three are refused.
    if (measure->num > (capacity - *size) / 32) {
        print_velkerr("%s: measure values of %s do not fit in %d bytes", module, name, capacity);
        return TB_EINVAL;
    }
    if (measure->num > 0) std::memcpy(buf + *size, measure->measure_value, size_t(measure->num) * 32);
    *size += measure->num * 32;
    return 0;
}
