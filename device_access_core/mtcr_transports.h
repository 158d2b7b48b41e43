/*
 * mtcr_transports.h - the table of CR-space transports (mtcr_transports.cpp)
 * that the dword and block dispatch (mtcr_access.cpp) goes through.
 */
#ifndef VEXIL_MTCR_TRANSPORTS_H
#define VEXIL_MTCR_TRANSPORTS_H

#include <stdint.h>

#include "mtcr_int.h"

/* One transport's operations; a null slot is an operation the transport
 * does not have. */
struct access_ops {
    uint32_t type;
    int (*read4)(mfile*, unsigned int, uint32_t*);      /* null: EOPNOTSUPP */
    int (*write4)(mfile*, unsigned int, uint32_t);      /* null: EOPNOTSUPP */
    int (*read_chunk)(mfile*, unsigned int, uint32_t*, int);  /* null: EPERM */
    int (*write_chunk)(mfile*, unsigned int, uint32_t*, int); /* null: EPERM */
    int chunk_size;
    int (*chunk_size_of)(mfile*); /* when the size depends on the handle */
};

/* The operations of the handle's access type, or null when it has none. */
const access_ops* ops_of(const mfile* mf);

/* USB-to-I2C and NDC adapters, whose block access is probed once. */
static inline int is_usb_or_ndc(const mfile* mf)
{
    return mf->access_type == ACCESS_USB_I2C || mf->access_type == ACCESS_NDC;
}

#endif /* VEXIL_MTCR_TRANSPORTS_H */
