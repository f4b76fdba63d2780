# Writes the udev rules file and the bridge's config file for the scanners'
# USB ids. Included by zerik_usbd/CMakeLists.txt at configure time, and
# runnable as a script (cmake -P) by the packaging test.
#
#   ZERIK_USB_IDS     list of VID:PID (four hex digits each); empty: a commented template
#   USB_RULES_OUT     path of the rules file to write
#   USB_CONF_OUT      path of zerik_usbd.conf to write
#   USB_GROUP         group that may use the scanners (the bridge service's)
set(_rules_head
"# udev rules for zerik scanners on USB, generated from ZERIK_USB_IDS at build time.
# The logged-in user gets access to the device (uaccess), the bridge service
# through the group ${USB_GROUP}; nobody else. Autosuspend stays off: a
# scanner that sleeps between sheets loses its first transfers.
")
set(_conf_head
"# zerik_usbd: the USB ids of the scanners to serve, one \"id VID:PID\" line each.
# zerik_usbd --probe lists the devices that look like a scanner and prints
# the line for one that answers the pipe loop-back test.
")
set(_rules "${_rules_head}")
set(_conf "${_conf_head}")
set(_rule_tail "TAG+=\"uaccess\", GROUP=\"${USB_GROUP}\", MODE=\"0660\", ATTR{power/control}=\"on\"")
foreach(_id IN LISTS ZERIK_USB_IDS)
  if(NOT _id MATCHES "^([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]):([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F])$")
    message(FATAL_ERROR "ZERIK_USB_IDS: \"${_id}\" is not VID:PID with four hex digits each")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" _vendor)
  string(TOLOWER "${CMAKE_MATCH_2}" _product)
  string(APPEND _rules "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"${_vendor}\", ATTR{idProduct}==\"${_product}\", ${_rule_tail}\n")
  string(APPEND _conf "id ${_vendor}:${_product}\n")
endforeach()
if(NOT ZERIK_USB_IDS)
  string(APPEND _rules
"# No ids were given at build time (cmake -DZERIK_USB_IDS=VID:PID;...). For each
# scanner, copy the line below without the '#' and put in its ids (lower-case hex):
#SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"VVVV\", ATTR{idProduct}==\"PPPP\", ${_rule_tail}
")
  string(APPEND _conf "#id VVVV:PPPP\n")
endif()
file(WRITE "${USB_RULES_OUT}" "${_rules}")
file(WRITE "${USB_CONF_OUT}" "${_conf}")
