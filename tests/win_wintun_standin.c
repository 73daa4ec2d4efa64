/* A stand-in for wintun.dll, for win_tun_test: it exports the functions that
   the engine calls, under their names, with small bodies that keep adapters
   and a packet queue in memory and record every call in a log. The test
   copies it as wintun.dll to where the loader must or must not find it, and
   reaches the log and the queue through the StandIn* exports. */
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define EXPORT __declspec(dllexport)

static SRWLOCK lock = SRWLOCK_INIT;
static char calls[16384];
static size_t callsLen;

static void record(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  AcquireSRWLockExclusive(&lock);
  size_t room = sizeof(calls) - callsLen; /* at least 1: the NUL */
  if (room > 2) {
    int n = vsnprintf(calls + callsLen, room - 1, fmt, ap);
    if (n > 0) callsLen += (size_t)n < room - 2 ? (size_t)n : room - 2;
    calls[callsLen++] = '\n';
    calls[callsLen] = 0;
  }
  ReleaseSRWLockExclusive(&lock);
  va_end(ap);
}

typedef struct Adapter {
  wchar_t name[128];
  int created;
  struct Adapter* next;
} Adapter;

static Adapter* adapters; /* those created and not closed */

typedef struct Packet {
  struct Packet* next;
  DWORD size;
  BYTE data[];
} Packet;

typedef struct Session {
  HANDLE readEvent;
  DWORD capacity;
  DWORD allocated; /* bytes allocated for sending, not yet sent */
  Packet* head;    /* received packets waiting */
  Packet* tail;
} Session;

/* Every block handed out carries its size in front of it. */
static BYTE* block(DWORD size) {
  BYTE* p = malloc(sizeof(DWORD) * 4 + size);
  if (p == NULL) return NULL;
  memcpy(p, &size, sizeof size);
  return p + sizeof(DWORD) * 4;
}
static DWORD blockSize(const BYTE* p) {
  DWORD size;
  memcpy(&size, p - sizeof(DWORD) * 4, sizeof size);
  return size;
}
static void freeBlock(const BYTE* p) { free((BYTE*)p - sizeof(DWORD) * 4); }

static BYTE lastSent[65536];
static DWORD lastSentSize;

EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* type, const GUID* g) {
  if (g == NULL) {
    record("create %ls %ls (no GUID)", name, type);
  } else {
    record("create %ls %ls {%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", name, type,
           g->Data1, g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3],
           g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
  }
  if (wcscmp(name, L"refused") == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return NULL;
  }
  Adapter* a = calloc(1, sizeof *a);
  wcsncpy(a->name, name, 127);
  a->created = 1;
  AcquireSRWLockExclusive(&lock);
  a->next = adapters;
  adapters = a;
  ReleaseSRWLockExclusive(&lock);
  return a;
}

EXPORT void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  record("open %ls", name);
  AcquireSRWLockShared(&lock);
  Adapter* found = adapters;
  while (found != NULL && wcscmp(found->name, name) != 0) found = found->next;
  ReleaseSRWLockShared(&lock);
  if (found == NULL) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return NULL;
  }
  Adapter* a = calloc(1, sizeof *a);
  wcsncpy(a->name, name, 127);
  return a;
}

EXPORT void WINAPI WintunCloseAdapter(void* adapter) {
  Adapter* a = adapter;
  record("close %ls%s", a->name, a->created ? " deleted" : "");
  if (a->created) {
    AcquireSRWLockExclusive(&lock);
    for (Adapter** p = &adapters; *p != NULL; p = &(*p)->next) {
      if (*p == a) {
        *p = a->next;
        break;
      }
    }
    ReleaseSRWLockExclusive(&lock);
  }
  free(a);
}

EXPORT void WINAPI WintunGetAdapterLUID(void* adapter, ULONG64* luid) {
  (void)adapter;
  *luid = 0x0006001122334455ull;
}

static Session* current; /* the session started last and not ended */

EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  (void)adapter;
  record("start %lu", (unsigned long)capacity);
  Session* s = calloc(1, sizeof *s);
  s->capacity = capacity;
  s->readEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  AcquireSRWLockExclusive(&lock);
  current = s;
  ReleaseSRWLockExclusive(&lock);
  return s;
}

EXPORT void WINAPI WintunEndSession(void* session) {
  Session* s = session;
  record("end");
  AcquireSRWLockExclusive(&lock);
  if (current == s) current = NULL;
  ReleaseSRWLockExclusive(&lock);
  while (s->head != NULL) {
    Packet* p = s->head;
    s->head = p->next;
    free(p);
  }
  CloseHandle(s->readEvent);
  free(s);
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  return ((Session*)session)->readEvent;
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  Session* s = session;
  AcquireSRWLockExclusive(&lock);
  Packet* p = s->head;
  if (p != NULL) {
    s->head = p->next;
    if (s->head == NULL) s->tail = NULL;
  }
  if (s->head == NULL) ResetEvent(s->readEvent);
  ReleaseSRWLockExclusive(&lock);
  if (p == NULL) {
    record("receive none");
    SetLastError(ERROR_NO_MORE_ITEMS);
    return NULL;
  }
  BYTE* out = block(p->size);
  memcpy(out, p->data, p->size);
  *size = p->size;
  free(p);
  record("receive %lu", (unsigned long)*size);
  return out;
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  (void)session;
  record("release %lu", (unsigned long)blockSize(packet));
  freeBlock(packet);
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  Session* s = session;
  AcquireSRWLockExclusive(&lock);
  int full = s->allocated + size > s->capacity;
  if (!full) s->allocated += size;
  ReleaseSRWLockExclusive(&lock);
  if (full) {
    record("allocate %lu full", (unsigned long)size);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return NULL;
  }
  record("allocate %lu", (unsigned long)size);
  return block(size);
}

EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  Session* s = session;
  DWORD size = blockSize(packet);
  AcquireSRWLockExclusive(&lock);
  s->allocated -= size;
  memcpy(lastSent, packet, size);
  lastSentSize = size;
  ReleaseSRWLockExclusive(&lock);
  record("send %lu", (unsigned long)size);
  freeBlock(packet);
}

/* ---- for the test ---- */

/* The calls so far, one line each, and forgets them. */
EXPORT void StandInTakeCalls(char* out, size_t n) {
  AcquireSRWLockExclusive(&lock);
  snprintf(out, n, "%s", calls);
  callsLen = 0;
  calls[0] = 0;
  ReleaseSRWLockExclusive(&lock);
}

/* Queues a packet for the current session to receive and signals its read
   event; 0 when no session is running. */
EXPORT int StandInQueuePacket(const BYTE* data, DWORD size) {
  Packet* p = malloc(sizeof *p + size);
  p->next = NULL;
  p->size = size;
  memcpy(p->data, data, size);
  AcquireSRWLockExclusive(&lock);
  Session* s = current;
  if (s == NULL) {
    ReleaseSRWLockExclusive(&lock);
    free(p);
    return 0;
  }
  if (s->tail != NULL) {
    s->tail->next = p;
  } else {
    s->head = p;
  }
  s->tail = p;
  SetEvent(s->readEvent);
  ReleaseSRWLockExclusive(&lock);
  return 1;
}

/* The last packet sent; its size in *size. */
EXPORT const BYTE* StandInLastSent(DWORD* size) {
  *size = lastSentSize;
  return lastSent;
}
