# The tests that take longest, each with about the seconds it takes at two jobs (ctest's COST).
# ctest starts the costliest first; without this it knows their times only from a run before in
# the same build folder, and a fresh clone or CI would start them in the order they are
# registered, the longest of all last, when it alone would set the suite's wall time. Where ctest
# has times of its own, they order the tests not named here. A name that is no test is passed
# over: a test renamed is renamed here too.
set(QELVANO_TEST_COSTS
    LiveView.InChromium 2.8
    Python.Module 2.4
    [=[Examples/SummariseCompare.ExampleScenarioIsTheSameByteForByte/"io_page"]=] 1.8
    SummariseCompare.BenchScenariosGiveTheSameFigures 1.7
    SnapshotMutantsTest.SeededMutantsEndInARefusalOrACleanRun 1.6
    ChangedFields.EachFieldOfEachModelIsRefusedOrCarriedByTheDigestAndTheRestore 1.6
    DisplayAlone.ClockAnswersCanBeWithheld 1.5
    Lpc21isp.MakeFlashWritesTheImageThroughTheBootLoader 1.4
    LiveViewRun.ManyEventStreamsAndSlowClientsStarveNothing 1.4
    HostilePeers.EveryPacketEndsInAnAnswerARefusalOrACleanRun 1.3
    [=[Examples/SummariseCompare.ExampleScenarioIsTheSameByteForByte/"clock"]=] 1.1
    LiveViewRun.RandomRequestsEndInAnAnswerOrAClose 1
    Trace.SigrokDecodesBothPorts 1
    [=[Examples/SummariseCompare.ExampleScenarioIsTheSameByteForByte/"slides"]=] 1
    Lpc21isp.ADamagedLineIsAnsweredResendAndTheBlockComesAgain 0.9
    Layers.UpwardIncludeFails 0.8
)

# Tests registered by now get their cost here; those that GoogleTest's discovery registers when
# ctest runs get it from a file that ctest reads after the discovery's own.
set(test_costs_later "")
list(LENGTH QELVANO_TEST_COSTS test_costs_length)
math(EXPR test_costs_last "${test_costs_length} - 1")
foreach(at RANGE 0 ${test_costs_last} 2)
    math(EXPR cost_at "${at} + 1")
    list(GET QELVANO_TEST_COSTS ${at} test_name)
    list(GET QELVANO_TEST_COSTS ${cost_at} test_cost)
    if(TEST "${test_name}")
        set_tests_properties("${test_name}" PROPERTIES COST ${test_cost})
    else()
        string(APPEND test_costs_later "set_tests_properties([==[${test_name}]==] PROPERTIES COST ${test_cost})\n")
    endif()
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-costs.cmake CONTENT "${test_costs_later}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/test-costs.cmake)
