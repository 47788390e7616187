/*
 * Exported functions and data of libbootvarsnmp.so, the MIB module of the
 * entity-extension tables under 1.3.6.1.4.1.32473.9.195. The host agent
 * loads it with dlopen; _init and _fini are its load and unload entries.
 */
#ifndef OVRIN_ENT_EXT_MIB_H
#define OVRIN_ENT_EXT_MIB_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "records/bootvar_records.h"

#define OVRIN_EXPORT __attribute__((visibility("default")))

#define OVRIN_ROOT_OID 1, 3, 6, 1, 4, 1, 32473, 9, 195 /* the module's root */
#define OVRIN_ROOT_LEN 9                               /* 1.3.6.1.4.1.32473.9.195 */
#define OVRIN_TABLE_LEN 11                             /* root, then 1.1 or 1.2 */
#define OVRIN_COLUMN_LEN 13       /* root, then the row's four subidentifiers */
#define OVRIN_NEXT_VALUE_MAX 2560 /* the longest value oeExtConfigRegNext takes */

#ifdef __cplusplus
extern "C" {
#endif

OVRIN_EXPORT void _init(void);
OVRIN_EXPORT void _fini(void);

OVRIN_EXPORT void init_ovrin_ent_ext_mib(void);
OVRIN_EXPORT void deinit_ovrin_ent_ext_mib(void);

/* As many rows as the module serves columns: the agent learns the count from
 * register_mib, so the bound is the table's own (ovrin_ent_ext_mib.cpp). */
OVRIN_EXPORT extern const struct variable4 ovrin_ent_ext_mib_variables[];
OVRIN_EXPORT extern const oid ovrin_ent_ext_mib_variables_oid[OVRIN_ROOT_LEN];
OVRIN_EXPORT extern const oid ovrin_ent_ext_mib_variables_oid1[OVRIN_TABLE_LEN];
OVRIN_EXPORT extern const oid ovrin_ent_ext_mib_variables_oid2[OVRIN_TABLE_LEN];

OVRIN_EXPORT u_char *get_ovrin_ent_ext_mib(struct variable *vp, oid *name, size_t *length,
                                           int exact, size_t *var_len, WriteMethod **write_method);

OVRIN_EXPORT u_char *get_oeExtPhysicalProcessorTable(struct variable *vp, oid *name, size_t *length,
                                                     int exact, size_t *var_len,
                                                     WriteMethod **write_method);
OVRIN_EXPORT void entPhysicalProcessorEntry_hton(entPhysicalProcessorEntry *entry);
OVRIN_EXPORT void entPhysicalProcessorEntry_ntoh(entPhysicalProcessorEntry *entry);

OVRIN_EXPORT u_char *get_oeExtConfigRegTable(struct variable *vp, oid *name, size_t *length,
                                             int exact, size_t *var_len,
                                             WriteMethod **write_method);

OVRIN_EXPORT int set_oeExtSysBootImageList(int action, u_char *var_val, u_char var_val_type,
                                           size_t var_val_len, u_char *statP, oid *name,
                                           size_t name_len);
OVRIN_EXPORT int set_oeExtKickstartImageList(int action, u_char *var_val, u_char var_val_type,
                                             size_t var_val_len, u_char *statP, oid *name,
                                             size_t name_len);
OVRIN_EXPORT int set_oeExtConfigRegNext(int action, u_char *var_val, u_char var_val_type,
                                        size_t var_val_len, u_char *statP, oid *name,
                                        size_t name_len);

OVRIN_EXPORT int set_oeConfigEntry(u_char *value, size_t value_len, oid *name, size_t name_len,
                                   int type);

#ifdef __cplusplus
}
#endif

#endif
