// The description of an OS-status error, as the system's error object words
// it.
#include "platform/errors.h"

#import <Foundation/Foundation.h>

#if __has_feature(objc_arc)
#error "This layer counts Objective-C references itself: build it without ARC"
#endif

namespace platform {

std::string errorDescription(std::string_view domain, std::int64_t code) {
  @autoreleasepool {
    NSString* domainName =
        [[NSString alloc] initWithBytes:domain.data()
                                 length:domain.size()
                               encoding:NSUTF8StringEncoding];
    NSError* error =
        [[NSError alloc] initWithDomain:domainName
                                   code:static_cast<NSInteger>(code)
                               userInfo:nil];
    const char* text = error.description.UTF8String;
    std::string description = text != nullptr ? text : "";
    [error release];
    [domainName release];
    return description;
  }
}

}  // namespace platform
