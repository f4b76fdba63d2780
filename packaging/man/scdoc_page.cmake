# Turns one scdoc source into a roff page and puts "zerik VERSION" in its footer, so that no
# page has to carry the version itself. Run with -DSCDOC, -DSOURCE, -DOUTPUT, -DVERSION.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_VARIABLE roff
                ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scdoc ${SOURCE}: ${error}")
endif()
# scdoc writes .TH "name" "section" "date" when the source names no footer of its own.
string(REGEX REPLACE "\n(\\.TH \"[^\"\n]*\" \"[0-9]\" \"[^\"\n]*\")\n"
       "\n\\1 \"zerik ${VERSION}\" \"zerik manual\"\n" roff "${roff}")
file(WRITE ${OUTPUT} "${roff}")
