/* Every record kind of the system, in one include. */
#ifndef TRUSTBUS_RECORD_KINDS_H
#define TRUSTBUS_RECORD_KINDS_H

#include "file_trans.h"
#include "general_return.h"
#include "integrity_measure.h"
#include "mac_label.h"
#include "message_kinds.h"
#include "system_entity.h"
#include "tcm_key_desc.h"
#include "tcm_pik_desc.h"
#include "tcm_structures.h"
#include "trust_manage.h"
#include "user_define.h"

#endif
