// The job description "vbox_job.xml": how the task's virtual machine is
// built and run.
//
// The root element is <vbox_job>; each child sets the VBOX_VM field of the
// same name (the last occurrence wins) or appends to a list
// (copy_to_shared, trickle_trigger_file, port_forward), keeping file order.
// Unknown elements and stray text are logged and otherwise ignored. A file
// name (copy_to_shared, the trigger files, fraction_done_filename) that is
// empty, absolute or has a ".." component is logged and left out.
//
// Main thread only; read once during start-up.

#ifndef GUESTRUN_JOB_FILE_H
#define GUESTRUN_JOB_FILE_H

#include "guestrun/vbox_vm.h"

class XML_PARSER;

// Logical name of the job description in the slot directory.
const char* const JOB_FILENAME = "vbox_job.xml";

// Reads the job description into `vm`. 0; ERR_FOPEN when the file cannot be
// opened; ERR_XML_PARSE when it is not a complete <vbox_job> document.
int parse_job_file(VBOX_VM& vm);

// One <port_forward> element: called with the parser just after its start
// tag, consumes it through the end tag and appends `nports` forwards (1 when
// not given) to vm.port_forwards, cut short at port 65535. 0; ERR_XML_PARSE,
// with nothing appended, when the element is cut short or lacks its host or
// guest port. Its messages carry no prefix.
int parse_port_forward(XML_PARSER& xp, VBOX_VM& vm);

#endif
