# Import files and the database image: a full-scale import against its time
# budget, the image save against a plain write of the same bytes, the
# import's indexed key check against a walk of the table for every record,
# and restoring the image against importing the same records.
add_executable(db_image_bench ${CMAKE_CURRENT_SOURCE_DIR}/db_image_bench.cc)
target_link_libraries(db_image_bench PRIVATE ward_database ward_platform)
target_compile_options(db_image_bench PRIVATE ${WARD_WARNINGS})
set_target_properties(db_image_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
