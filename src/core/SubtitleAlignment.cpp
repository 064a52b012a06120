/*
 * Looks up the alignment's text key in the requested interface language.
 */
#include "core/SubtitleAlignment.h"

namespace ovra {

std::string label(SubtitleAlignment alignment, UILocale locale) {
    return Strings::text(label(alignment), locale);
}

}  // namespace ovra
