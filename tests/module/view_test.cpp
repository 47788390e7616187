/*
 * The module's whole view of a small in-memory service: one sorted table
 * of (OID, type, value) rows, and three checks over it that know nothing
 * of any column. A new column or table shows up here as new rows.
 */
#include <algorithm>

#include "fixture.h"

namespace {

// The gap between indexes 1 and 4 gives the missing-row test something to ask for, such as index
// 2. The second row's 0xFFFFFFFE and 0x80000001 have their top bit set, so an answer that went
// through a signed or narrower type shows up as a wrong number.
const entPhysicalProcessorEntry kProcessors[] = {
    {.index = 1, .value1 = 11, .value2 = 12, .value3 = 13, .value4 = 14},
    {.index = 4, .value1 = 0xFFFFFFFE, .value2 = 42, .value3 = 43, .value4 = 0x80000001},
};

// The memset leaves whatever is not named here at zero. snprintf cuts a name that does not fit its
// field and still terminates it. The two opaque words get non-zero values although no row of kView
// holds them.
oeConfigEntry config_row(uint32_t index, const char *boot, const char *kick) {
    oeConfigEntry row;
    memset(&row, 0, sizeof row);
    row.index = index;
    snprintf(row.bootimage, sizeof row.bootimage, "%s", boot);
    snprintf(row.kickstart, sizeof row.kickstart, "%s", kick);
    row.opaqueWord1 = 0x11223344;
    row.opaqueWord2 = 0x55667788;
    return row;
}

// The second entry puts two images in one comma-separated bootimage, which the view expects back
// as a single unsplit string.
const oeConfigEntry kConfigs[] = {
    config_row(2, "sys-2.bin", "ks-2.bin"),
    config_row(5, "sys-5a.bin,sys-5b.bin", ""),
};

// Holds pointers to the two arrays and copies nothing, so a row added to either array is served at
// once and needs its rows in kView too.
const dbl::Service kService = {
    .processors = kProcessors,
    .n_processors = std::size(kProcessors),
    .configs = kConfigs,
    .n_configs = std::size(kConfigs),
};

/* One object of the view: its name after the module's root, type and value. */
struct ViewRow {
    // The last element is the row's index and those before it name the column: {1, 2, 1, 3, 5} is
    // index 5 in column 1.2.1.3. The missing-row test relies on this when it replaces only the
    // last element.
    OidVec name;
    u_char type;
    uint64_t number = 0;   /* gauge, or counter64 as high << 32 | low */
    std::string text = {}; /* octet string */
};

// The order is by column first and then by index, so 1.1.1.1.4 is followed by 1.1.1.2.1; the
// get-next test walks the array in just this order. Column 5 of the processors joins value4 as the
// high word with value1 as the low one: 14 and 11 for index 1 give 14 * 2^32 + 11 = 60129542155.
const ViewRow kView[] = {
    {.name = {1, 1, 1, 1, 1}, .type = ASN_GAUGE, .number = 11},
    {.name = {1, 1, 1, 1, 4}, .type = ASN_GAUGE, .number = 0xFFFFFFFE},
    {.name = {1, 1, 1, 2, 1}, .type = ASN_GAUGE, .number = 12},
    {.name = {1, 1, 1, 2, 4}, .type = ASN_GAUGE, .number = 42},
    {.name = {1, 1, 1, 3, 1}, .type = ASN_GAUGE, .number = 13},
    {.name = {1, 1, 1, 3, 4}, .type = ASN_GAUGE, .number = 43},
    {.name = {1, 1, 1, 4, 1}, .type = ASN_GAUGE, .number = 14},
    {.name = {1, 1, 1, 4, 4}, .type = ASN_GAUGE, .number = 0x80000001},
    {.name = {1, 1, 1, 5, 1}, .type = ASN_COUNTER64, .number = 14ull << 32 | 11},
    {.name = {1, 1, 1, 5, 4}, .type = ASN_COUNTER64, .number = 0x80000001ull << 32 | 0xFFFFFFFE},
    {.name = {1, 2, 1, 1, 2}, .type = ASN_OCTET_STR, .text = ""},
    {.name = {1, 2, 1, 1, 5}, .type = ASN_OCTET_STR, .text = ""},
    {.name = {1, 2, 1, 2, 2}, .type = ASN_OCTET_STR, .text = ""},
    {.name = {1, 2, 1, 2, 5}, .type = ASN_OCTET_STR, .text = ""},
    {.name = {1, 2, 1, 3, 2}, .type = ASN_OCTET_STR, .text = "sys-2.bin"},
    {.name = {1, 2, 1, 3, 5}, .type = ASN_OCTET_STR, .text = "sys-5a.bin,sys-5b.bin"},
    {.name = {1, 2, 1, 4, 2}, .type = ASN_OCTET_STR, .text = "ks-2.bin"},
    {.name = {1, 2, 1, 4, 5}, .type = ASN_OCTET_STR, .text = ""},
};

OidVec full_name(const ViewRow &row) { return cat(kRoot, row.name); }

bool is_prefix(const OidVec &prefix, const OidVec &name) {
    // The size test must come first, because std::equal reads as many elements from name as prefix
    // has. A name equal to the prefix counts as a match.
    return prefix.size() <= name.size() && std::equal(prefix.begin(), prefix.end(), name.begin());
}

class View : public Module {
protected:
    void SetUp() override {
        // The base set-up runs first, so the service pointer stored after it is the one the test
        // body sees.
        Module::SetUp();
        dbl::st.service = &kService;
    }

    /* The variable table as the module registered it. */
    std::vector<struct variable4> variables() {
        // These are EXPECTs because gtest's ASSERT macros cannot be used in a function that
        // returns a value. The varsize check matters to the pointer steps below, which move by
        // sizeof(struct variable4).
        EXPECT_EQ(dbl::st.n_regs, 1u);
        EXPECT_EQ(dbl::st.regs[0].varsize, sizeof(struct variable4));
        const struct variable4 *t = table();
        return std::vector<struct variable4>(t, t + dbl::st.regs[0].numvars);
    }

    /* The variable whose column holds `name`, or null. */
    const struct variable4 *column_of(const OidVec &name) {
        const struct variable4 *t = table();
        for (size_t i = 0; i < dbl::st.regs[0].numvars; i++)
            if (is_prefix(column_id(t[i]), name)) return &t[i];
        return nullptr;
    }

    /*
     * A get-next as the agent runs it over the variable table: each column
     * from the one that holds `from` on, a column after `from` asked from
     * its bare identifier; the first that answers gives the next object.
     */
    bool next_of(const OidVec &from, Found *found, const struct variable4 **served) {
        const struct variable4 *t = table();
        for (size_t i = 0; i < dbl::st.regs[0].numvars; i++) {
            OidVec col = column_id(t[i]);
            OidVec request;
            if (is_prefix(col, from))
                request = from;
            else if (std::lexicographical_compare(from.begin(), from.end(), col.begin(), col.end()))
                request = col;
            else
                continue;
            struct variable v = agent_variable(t[i]);
            // The last argument is 0 for get-next, where the get tests pass 1 for an exact match.
            Found f = find(v, request, 0);
            EXPECT_EQ(f.heap_delta, 0) << "reply buffer not released, from " << oid_text(request);
            // The outputs are written only on success; after a false return the caller's variables
            // keep their old values.
            if (f.value != nullptr) {
                *found = f;
                *served = &t[i];
                return true;
            }
        }
        return false;
    }

    /* Whether an answer is `row`: its name, its column's type and its value. */
    void expect_answers(const Found &f, const struct variable4 &served, const ViewRow &row) {
        const std::string what = oid_text(full_name(row));
        EXPECT_EQ(f.name, full_name(row)) << what << " answered as " << oid_text(f.name);
        EXPECT_EQ(served.type, row.type) << what;
        // A failed ASSERT leaves this function only, and the calling test goes on to its next row.
        // It has to stop here, as the value is read below.
        ASSERT_NE(f.value, nullptr) << what;
        switch (row.type) {
        case ASN_GAUGE: {
            // The length is settled before the memcpy, so a short answer is reported and not read
            // past its end.
            ASSERT_EQ(f.var_len, sizeof(uint32_t)) << what;
            uint32_t word;
            memcpy(&word, f.value, sizeof word);
            EXPECT_EQ(word, row.number) << what;
            break;
        }
        case ASN_COUNTER64: {
            ASSERT_EQ(f.var_len, sizeof(struct counter64)) << what;
            struct counter64 c;
            memcpy(&c, f.value, sizeof c);
            // The high word is widened before the shift, which would otherwise be undefined where
            // that field has 32 bits.
            EXPECT_EQ(uint64_t(c.high) << 32 | c.low, row.number) << what;
            break;
        }
        default:
            // The string is built from the reported length, not up to a zero byte, so a terminator
            // counted in var_len makes the comparison fail.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.value), f.var_len), row.text)
                << what;
        }
    }
};

TEST_F(View, RowsAndVariablesStandInOidOrder) {
    // The comparison is strict, so a duplicate name fails as well as one out of order.
    for (size_t i = 1; i < std::size(kView); i++)
        EXPECT_TRUE(std::lexicographical_compare(kView[i - 1].name.begin(), kView[i - 1].name.end(),
                                                 kView[i].name.begin(), kView[i].name.end()))
            << oid_text(full_name(kView[i])) << " after " << oid_text(full_name(kView[i - 1]));

    std::vector<struct variable4> vars = variables();
    // next_of takes the first column that answers, which is the nearest object only if the
    // variables stand in this order.
    for (size_t i = 1; i < vars.size(); i++) {
        OidVec a = column_id(vars[i - 1]), b = column_id(vars[i]);
        EXPECT_TRUE(std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()))
            << "variable " << oid_text(b) << " after " << oid_text(a);
    }
    /* Every column serves some row of the view, and every row lies in a column. */
    for (const struct variable4 &v : vars) {
        OidVec col = column_id(v);
        EXPECT_TRUE(std::any_of(std::begin(kView), std::end(kView),
                                [&](const ViewRow &r) { return is_prefix(col, full_name(r)); }))
            << "no row under " << oid_text(col);
    }
    for (const ViewRow &r : kView)
        EXPECT_NE(column_of(full_name(r)), nullptr) << oid_text(full_name(r));
}

TEST_F(View, GetOfEveryRowAnswersIt) {
    for (const ViewRow &r : kView) {
        const struct variable4 *served = column_of(full_name(r));
        ASSERT_NE(served, nullptr) << oid_text(full_name(r));
        struct variable v = agent_variable(*served);
        Found f = find(v, full_name(r), 1);
        EXPECT_EQ(f.heap_delta, 0) << "reply buffer not released, " << oid_text(full_name(r));
        expect_answers(f, *served, r);
    }
}

TEST_F(View, GetNextFromEveryRowYieldsTheNext) {
    OidVec from = kRoot; /* a walk starts at the module's root */
    for (const ViewRow &r : kView) {
        Found f;
        const struct variable4 *served = nullptr;
        ASSERT_TRUE(next_of(from, &f, &served))
            << "get-next from " << oid_text(from) << " answered nothing, not "
            << oid_text(full_name(r));
        expect_answers(f, *served, r);
        // The walk continues from the expected name, not the answered one, so one wrong name does
        // not throw off the steps after it.
        from = full_name(r);
    }
    Found f;
    const struct variable4 *served = nullptr;
    EXPECT_FALSE(next_of(from, &f, &served))
        << "get-next from the last row " << oid_text(from) << " answered " << oid_text(f.name);
}

/* Between and after the rows a get answers nothing. */
TEST_F(View, GetOfAMissingRowAnswersNothing) {
    for (const ViewRow &r : kView) {
        // For index 4 this asks 5, past the last row, and 0, before the first; for index 1 it asks
        // 2, inside the gap.
        for (oid index : {oid(r.name.back() + 1), oid(0)}) {
            OidVec name = full_name(r);
            name.back() = index;
            // Skips a candidate that is itself a row, as would happen once two neighbouring
            // indexes are in the view.
            if (std::any_of(std::begin(kView), std::end(kView),
                            [&](const ViewRow &o) { return full_name(o) == name; }))
                continue;
            SCOPED_TRACE(oid_text(name));
            // Only the index was changed, so the name still lies in the column of the row it came
            // from.
            struct variable v = agent_variable(*column_of(name));
            Found f = find(v, name, 1);
            EXPECT_EQ(f.heap_delta, 0) << "reply buffer not released";
            expect_no_value(f, name);
        }
    }
}

}  // namespace
