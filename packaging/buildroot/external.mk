# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_QV_MEDIA_PATH)/package/*/*.mk))
