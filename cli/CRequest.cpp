/*
 * Turns each verb's arguments into its PipeRequest record and hands that to the base class, which
 * keeps the copy that record() gives to the sender.
 */
#include "cli/CRequest.h"

CMountRequest::CMountRequest(const GUID& group, const GUID& volume, bool readOnly, std::u16string_view mountPoint)
    : CRequest(PipeRequest::mount(group, volume, readOnly, mountPoint)) {}

CUnmountRequest::CUnmountRequest(const GUID& group, const GUID& volume)
    : CRequest(PipeRequest::unmount(group, volume)) {}

CListRequest::CListRequest() : CRequest(PipeRequest::list()) {}

CUGMRequest::CUGMRequest(int32_t uid, int32_t gid, int32_t mode) : CRequest(PipeRequest::ugm(uid, gid, mode)) {}
