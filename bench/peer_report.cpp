#include "report_writer.h"

namespace bench
{

void writePeer(std::ostream &) {}

} // namespace bench
