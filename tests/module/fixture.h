/*
 * The fixture of the module's unit tests: each test loads the built
 * library with dlopen (the loader runs _init and _fini, and every test
 * starts from the library's zero statics) and calls it as the agent does.
 */
#ifndef TESTS_MODULE_FIXTURE_H
#define TESTS_MODULE_FIXTURE_H

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_host.h"
#include "platform/result_codes.h"
#include "bootvar_records.h"

namespace {

using OidVec = std::vector<oid>;

const OidVec kRoot(dbl::kRoot, dbl::kRoot + dbl::kRootLen);

OidVec cat(OidVec a, const OidVec &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

[[maybe_unused]] void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

[[maybe_unused]] uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string oid_text(const OidVec &v) {
    std::string s;
    for (oid o : v) s += "." + std::to_string(o);
    return s;
}

/*
 * Names a parameterised case after its `what` text, so that a failure says
 * which case: letters and digits stay, every other run becomes one '_'.
 */
struct NameByWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        std::string name;
        for (const char *p = info.param.what; *p != '\0'; p++) {
            bool keep = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                        (*p >= '0' && *p <= '9');
            if (keep)
                name += *p;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        while (!name.empty() && name.back() == '_') name.pop_back();
        return name;
    }
};

/* What a find-variable call gave back. */
struct Found {
    u_char *value;
    size_t var_len;
    OidVec name;
    WriteMethod *write_method;
    long heap_delta;
};

class Module : public ::testing::Test {
protected:
    void SetUp() override {
        dbl::reset();
        load();
    }

    void TearDown() override {
        /* Every call the module made kept the contract the host checks. */
        EXPECT_EQ(dbl::st.n_violations, 0u) << dbl::st.first_violation;
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }

    void load() {
        handle_ = dlopen(BOOTVAR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    void unload() {
        ASSERT_EQ(dlclose(handle_), 0);
        handle_ = nullptr;
    }

    template <class T>
    T *sym(const char *name) {
        void *p = dlsym(handle_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<T *>(p);
    }

    const struct variable4 *table() {
        return sym<const struct variable4>("ovrin_ent_ext_mib_variables");
    }

    /* The variable record the agent builds for a table row: full column id. */
    struct variable agent_variable(const struct variable4 &row) {
        return dbl::agent_variable(row);
    }

    OidVec column_id(const struct variable4 &row) {
        return cat(kRoot, OidVec(row.name, row.name + row.namelen));
    }

    /* Calls a find-variable function the way the agent does. */
    Found find(struct variable &v, const OidVec &request, int exact) {
        oid name[MAX_OID_LEN] = {};
        memcpy(name, request.data(), request.size() * sizeof(oid));
        size_t length = request.size();
        size_t var_len = 0xDEAD;
        WriteMethod *wm = nullptr;
        size_t before = dbl::heap_in_use();
        u_char *p = v.findVar(&v, name, &length, exact, &var_len, &wm);
        size_t after = dbl::heap_in_use();
        return {p, var_len, OidVec(name, name + length), wm, long(after) - long(before)};
    }

    void *handle_ = nullptr;
};

/*
 * The read exchange of a header step: its opcode, type, payload length and
 * requested index, and the fixed arguments every exchange carries.
 */
[[maybe_unused]] void expect_read_exchange(const dbl::Transact &t, uint32_t opcode,
                                           uint32_t req_type, uint32_t request_len,
                                           uint32_t index) {
    EXPECT_EQ(t.opcode, opcode);
    EXPECT_EQ(t.req_type, req_type);
    EXPECT_EQ(t.request_len, request_len);
    EXPECT_EQ(get_be32(t.request), index);
    EXPECT_TRUE(t.wants_reply);
    EXPECT_STREQ(t.user, "public");
    EXPECT_EQ(t.session, 0x1234u);
    EXPECT_EQ(t.priority, 80u);
    EXPECT_EQ(t.queue, 0x51u);
    EXPECT_EQ(t.timeout, 5u);
    EXPECT_STREQ(t.order, "SU");
}

/* A find-variable call that gave no value wrote neither the length nor the name. */
[[maybe_unused]] void expect_no_value(const Found &f, const OidVec &request) {
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(f.var_len, 0xDEADu);
    EXPECT_EQ(f.name, request) << oid_text(f.name);
}

[[maybe_unused]] std::string read_stdout_capture() {
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

#endif
