/*
 * Wraps a pthread mutex that its holder must not lock again.
 */
#include "wlinit/mutex.hpp"

namespace wlinit {

CHalvo_Mutex::CHalvo_Mutex() { pthread_mutex_init(&mutex_, nullptr); }

// No thread may still hold it here.
CHalvo_Mutex::~CHalvo_Mutex() { pthread_mutex_destroy(&mutex_); }

void CHalvo_Mutex::lock() { pthread_mutex_lock(&mutex_); }

void CHalvo_Mutex::unlock() { pthread_mutex_unlock(&mutex_); }

}  // namespace wlinit
