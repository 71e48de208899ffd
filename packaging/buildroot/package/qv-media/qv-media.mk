# SPDX-License-Identifier: MIT
################################################################################
#
# qv-media
#
################################################################################

QV_MEDIA_VERSION = 0.1.0
# The source: a release tarball, or a local tree with QV_MEDIA_OVERRIDE_SRCDIR in local.mk.
QV_MEDIA_SITE = $(call qstrip,$(BR2_EXTERNAL_QV_MEDIA_PATH))/../..
QV_MEDIA_SITE_METHOD = local
QV_MEDIA_LICENSE = MIT
QV_MEDIA_LICENSE_FILES = LICENSE
QV_MEDIA_INSTALL_STAGING = YES
QV_MEDIA_DEPENDENCIES = host-pkgconf portaudio webrtc-audio-processing freetype harfbuzz \
	libfribidi spandsp opencore-amr vo-amrwbenc opus speexdsp howard-hinnant-date asio \
	concurrentqueue

QV_MEDIA_CONF_OPTS = \
	-DQV_MEDIA_BUILD_TESTS=OFF \
	-DQV_MEDIA_BUILD_BENCH=OFF \
	-DQV_MEDIA_BUILD_EXAMPLES=OFF \
	-DQV_MEDIA_BUILD_FUZZ=OFF \
	-DQV_FONT_FILE=$(call qstrip,$(BR2_PACKAGE_QV_MEDIA_FONT_FILE))

ifeq ($(BR2_PACKAGE_QV_MEDIA_GST),y)
QV_MEDIA_DEPENDENCIES += gstreamer1 gst1-plugins-base
QV_MEDIA_CONF_OPTS += -DQV_MEDIA_BUILD_GST=ON
else
QV_MEDIA_CONF_OPTS += -DQV_MEDIA_BUILD_GST=OFF
endif

$(eval $(cmake-package))
