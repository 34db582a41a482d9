/* SPDX-License-Identifier: Apache-2.0 */
/* The public header compiles as strict C99. */
#include <varnel.h>

int varnel_header_compiles_as_c99(void);
int varnel_header_compiles_as_c99(void)
{
    blk_partition *p = blk_find_partition_by_name("misc");
    return p ? 1 : 0;
}
