// Table of result code texts; not exported.
#ifndef KSTD_CORE_RESULT_TEXTS_H
#define KSTD_CORE_RESULT_TEXTS_H

namespace kstd {

extern const char *const k_result_texts[];
extern const int k_result_text_count;

} // namespace kstd

#endif
