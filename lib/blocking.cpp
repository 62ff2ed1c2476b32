#include "lib/blocking.h"

namespace lib {

boost::asio::thread_pool& blockingPool() {
    // Never destroyed: the process ends without tearing anything down.
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}

}  // namespace lib
