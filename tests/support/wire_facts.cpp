// Writes the wire facts the Python tests and the bench use to the JSON file
// named by its argument: the records' sizes and the offsets of their fields,
// the frame's constants, the opcodes and request types. They come from the
// records and the protocol headers themselves, so no script writes a size or
// an offset of its own. The file is written whole or not at all.
#include <stdio.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "bootvar_admin.h"
#include "bootvar_codec.h"
#include "bootvar_records.h"
#include "bootvar_row.h"
#include "msg_frame.h"

namespace {

struct Fact {
    const char *group;  // a JSON object of the file
    const char *name;
    size_t value;
};

// The offset of a field an accessor names (a row's flags, its revision).
template <class Get>
size_t row_offset(Get get) {
    msgframe::ConfigRow row{};
    return static_cast<size_t>(reinterpret_cast<unsigned char *>(&get(row)) -
                               reinterpret_cast<unsigned char *>(&row));
}

std::string facts_json() {
    const Fact facts[] = {
        {"row", "size", sizeof(oeConfigEntry)},
        {"row", "index", offsetof(oeConfigEntry, index)},
        {"row", "opaqueBytes", offsetof(oeConfigEntry, opaqueBytes)},
        {"row", "bootimage", offsetof(oeConfigEntry, bootimage)},
        {"row", "kickstart", offsetof(oeConfigEntry, kickstart)},
        {"row", "flags",
         row_offset([](msgframe::ConfigRow &r) -> uint32_t & { return msgframe::row_flags(r); })},
        {"row", "revision", row_offset([](msgframe::ConfigRow &r) -> uint32_t & {
             return msgframe::row_revision(r);
         })},
        {"row", "list_len", BOOTVAR_LIST_LEN},
        {"row", "sentinel", BOOTVAR_INDEX_SENTINEL},
        {"update", "size", sizeof(oeConfigSetRequest)},
        {"update", "entry", offsetof(oeConfigSetRequest, entry)},
        {"update", "updateFlag", offsetof(oeConfigSetRequest, updateFlag)},
        {"update", "bootvarType", offsetof(oeConfigSetRequest, bootvarType)},
        {"update", "type_len", BOOTVAR_TYPE_LEN},
        {"processor", "size", sizeof(entPhysicalProcessorEntry)},
        {"frame", "request_magic", MSG_REQ_MAGIC},
        {"frame", "reply_magic", MSG_REP_MAGIC},
        {"frame", "version", MSG_VERSION},
        {"frame", "request_header_len", MSG_REQ_HEADER_LEN},
        {"frame", "reply_header_len", MSG_REP_HEADER_LEN},
        {"frame", "user_len", MSG_USER_LEN},
        {"frame", "max_payload", MSG_MAX_PAYLOAD},
        {"frame", "reply_wanted", MSG_FLAG_REPLY_WANTED},
        {"opcode", "config", RQX_OPC_BOOTVAR_CONFIG},
        {"opcode", "processor", RQX_OPC_PROCESSOR_ENTRY},
        {"opcode", "history", RQX_OPC_BOOTVAR_HISTORY},
        {"type", "get", GET_REQ},
        {"type", "getnext", GETNEXT_REQ},
        {"type", "set", SET_REQ},
        {"type", "import_begin", BOOTVAR_REQ_IMPORT_BEGIN},
        {"type", "import_rows", BOOTVAR_REQ_IMPORT_ROWS},
        {"type", "import_commit", BOOTVAR_REQ_IMPORT_COMMIT},
        {"import", "row_size", sizeof(bootvarAdminRow)},
        {"import", "index", offsetof(bootvarAdminRow, index)},
        {"import", "flags", offsetof(bootvarAdminRow, flags)},
        {"import", "bootimage", offsetof(bootvarAdminRow, bootimage)},
        {"import", "kickstart", offsetof(bootvarAdminRow, kickstart)},
        {"import", "rows_per_frame", BOOTVAR_IMPORT_ROWS_PER_FRAME},
        {"import", "max_rows", BOOTVAR_IMPORT_MAX_ROWS},
    };
    std::string out = "{";
    const char *open = nullptr;
    for (const Fact &f : facts) {
        if (!open || strcmp(open, f.group) != 0) {
            if (open) out += "},";
            out += std::string("\n  \"") + f.group + "\": {";
            open = f.group;
        } else {
            out += ", ";
        }
        out += std::string("\"") + f.name + "\": " + std::to_string(f.value);
    }
    return out + "}\n}\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: wire_facts FILE\n");
        return 2;
    }
    const std::string path = argv[1], tmp = path + ".tmp";
    const std::string text = facts_json();
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        fprintf(stderr, "wire_facts: %s: cannot create: %m\n", tmp.c_str());
        return 1;
    }
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !written) {
        fprintf(stderr, "wire_facts: %s: cannot write: %m\n", tmp.c_str());
        remove(tmp.c_str());
        return 1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "wire_facts: cannot rename %s to %s: %m\n", tmp.c_str(), path.c_str());
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
