// The language tables of the catalogue, one data file per language (table_<code>.cpp).
#pragma once

#include "core/about_config.h"
#include "core/i18n/i18n.h"

namespace vantrel::i18n::tables {

extern const Texts EN;
extern const Texts ES;
extern const Texts FR;
extern const Texts ZH;
extern const Texts KO;
extern const Texts JA;
extern const Texts PT;
extern const Texts DE;

}  // namespace vantrel::i18n::tables

// The About text of one language, 14 lines: name and version, tagline, credit, the three
// contact lines ("label: value", labels in the table's language, the separator given because
// Chinese and Japanese use the full-width colon), the three address lines, closing line. The
// maker's details come from the build settings in core/about_config.h.
#define VANTREL_ABOUT_BODY(tagline, phone_label, email_label, web_label, colon, closing) \
  "Vantrel v" VANTREL_VERSION "\n" tagline "\n"                                          \
  "\n" VANTREL_ABOUT_CREDIT "\n"                                                         \
  "\n" phone_label colon VANTREL_ABOUT_PHONE "\n" email_label colon VANTREL_ABOUT_EMAIL  \
  "\n" web_label colon VANTREL_ABOUT_WEB "\n"                                            \
  "\n" VANTREL_ABOUT_ADDRESS1 "\n" VANTREL_ABOUT_ADDRESS2 "\n" VANTREL_ABOUT_ADDRESS3 "\n" \
  "\n" closing
