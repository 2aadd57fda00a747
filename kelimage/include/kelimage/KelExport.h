// KEL_API marks what the kelimage library exports. A shared libkelimage is
// built with every other symbol hidden; a static one exports as it always
// would. What is marked: the C functions of the public headers, which begin
// with Kel, and the functions of KelImage.h by their own names; never a C++
// function (Image.h is inline over the C API). docs/toolkit.md, "What the
// shared library exports", states the policy; kelimage.map enforces it.
#ifndef KELIMAGE_EXPORT_H
#define KELIMAGE_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KEL_API __attribute__((visibility("default")))
#else
#define KEL_API
#endif

#ifdef __cplusplus
#define KEL_EXTERN_C_BEGIN extern "C" {
#define KEL_EXTERN_C_END }
#else
#define KEL_EXTERN_C_BEGIN
#define KEL_EXTERN_C_END
#endif

#endif  // KELIMAGE_EXPORT_H
