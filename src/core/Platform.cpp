// The Windows system calls of the core (see Platform.h): the one source
// that includes windows.h. Empty on other systems.
#include "Platform.h"

#ifdef _WIN32

#include <cerrno>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace wyrl {

namespace {

// The error number of the last failed Windows call, for the common
// failures of creating and renaming a file, as the C runtime maps them.
int LastErrorNumber() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// A handle for examining the file of that name (a folder too), without
// reading or writing it; INVALID_HANDLE_VALUE when it does not exist. The
// names are in the ANSI code page, as for fopen.
HANDLE OpenToExamine(const std::string& name) {
  return CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

int64_t PerformanceCounter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

int64_t PerformanceFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

int MoveFileOver(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : LastErrorNumber();
}

bool IsDeviceOrPipe(const std::string& name) {
  const HANDLE handle = OpenToExamine(name);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type != FILE_TYPE_DISK;
}

void KeepAttributes(const std::string& target, const std::string& temporary) {
  const DWORD attributes = GetFileAttributesA(target.c_str());
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kept))
    SetFileAttributesA(temporary.c_str(), attributes & kept);
}

bool VolumeFileIdentity(const std::string& name, FileIdentity& identity) {
  const HANDLE handle = OpenToExamine(name);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = GetFileInformationByHandle(handle, &information) != 0;
  CloseHandle(handle);
  if (!known) return false;
  identity = FileIdentity{information.dwVolumeSerialNumber,
                          (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                              information.nFileIndexLow};
  return true;
}

int MapFileReadOnly(const std::string& name, const unsigned char*& view, uint64_t& size,
                    void*& mapping) {
  view = nullptr;
  size = 0;
  mapping = nullptr;
  const HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastErrorNumber();
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length)) {
    const int error = LastErrorNumber();
    CloseHandle(file);
    return error;
  }
  if (length.QuadPart == 0) {
    CloseHandle(file);
    return 0;
  }
  const HANDLE object = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const int mappingError = object ? 0 : LastErrorNumber();
  CloseHandle(file);  // the mapping object keeps the file open
  if (!object) return mappingError;
  const void* bytes = MapViewOfFile(object, FILE_MAP_READ, 0, 0, 0);
  if (!bytes) {
    const int error = LastErrorNumber();
    CloseHandle(object);
    return error;
  }
  view = static_cast<const unsigned char*>(bytes);
  size = static_cast<uint64_t>(length.QuadPart);
  mapping = object;
  return 0;
}

void UnmapFileView(const unsigned char* view, void* mapping) {
  if (view) UnmapViewOfFile(view);
  if (mapping) CloseHandle(static_cast<HANDLE>(mapping));
}

void PrefetchPages(const void* address, size_t bytes) {
  struct Range {
    void* address;
    SIZE_T bytes;
  };
  using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, Range*, ULONG);
  static const Prefetch prefetch = reinterpret_cast<Prefetch>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "PrefetchVirtualMemory")));
  if (!prefetch) return;
  Range range{const_cast<void*>(address), bytes};
  prefetch(GetCurrentProcess(), 1, &range, 0);
}

}  // namespace wyrl

#endif  // _WIN32
